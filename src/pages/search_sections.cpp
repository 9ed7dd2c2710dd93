/*
 * Builds two HTML fragments for the caller to append, each an empty string when it has nothing to
 * show. Each function first gathers its rows into a local list and only then renders them, because
 * the heading shows a count ahead of the items. Text from the store is escaped as it is written
 * out, and URLs are put in canonical form just before that. The functions share no state.
 */
#include "pages/search_sections.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/link_labels.h"
#include "pages/page_text.h"
#include "store/clean_url.h"
#include "store/link_store.h"
#include "store/subscription_store.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

struct TakenLink {
  std::string url;
  std::string label;
  std::string source_title;
};

}  // namespace

std::string trusted_sites_section(const std::string& query, const std::set<std::string>& shown_urls,
                                  db::Connection& db) {
  const std::vector<std::string> words = split_words(lower_text(query));
  if (words.empty()) return "";

  // Matching runs over the in-memory copy of the lower-cased labels; the link's own row and
  // its page are read only for a match. A link without a page is never taken, as if the links
  // were joined with their pages.
  db::LinkLookup lookup(db);
  std::set<std::string> taken;
  std::vector<TakenLink> list;
  for_each_label_match(words, db, [&](const LabelMatch& match) {
    // Returning true from this callback moves on to the next match, and returning false ends the
    // walk.
    std::optional<db::LinkRow> link = lookup.link(match.link_id);
    if (!link) return true;
    if (shown_urls.count(link->url) || taken.count(link->url)) return true;
    // A link whose page is gone is skipped before its URL enters taken, so a later link with the
    // same URL on an existing page can still be listed.
    std::optional<std::string> source_title = lookup.page_title(match.page_id);
    if (!source_title) return true;
    // The URL is copied into taken before the next line moves it out of the row; in the other
    // order the set would no longer receive the URL.
    taken.insert(link->url);
    list.push_back({std::move(link->url), std::move(link->label), std::move(*source_title)});
    return list.size() < MAX_TRUSTED_LINKS;
  });
  if (list.empty()) return "";

  std::string items;
  for (const TakenLink& link : list) {
    items += "<li><a href=\"" + esc(db::clean_url(link.url)) + "\" rel=\"noreferrer noopener\">" + esc(link.label) +
             "</a> <small>\u2014 from " + esc(link.source_title) + "</small></li>";
  }
  return "<details class=\"trusted\"><summary>from your trusted sites (" + std::to_string(list.size()) +
         ")</summary><ul>" + items + "</ul></details>";
}

std::string subscription_results_section(const std::string& fts_query, db::Connection& db) {
  struct RemoteRow {
    std::string url, title, note;
  };
  std::vector<std::pair<std::string, std::vector<RemoteRow>>> groups;
  try {
    std::vector<std::pair<std::string, std::vector<RemoteRow>>> read;
    for (db::RemoteMatch& match : db::find_remote_entries_by_text(db, fts_query, MAX_REMOTE_RESULTS)) {
      std::string source = std::move(match.source_name);
      if (source.empty()) source = "unknown";
      // A linear search keeps the groups in order of first appearance: sources B, A, B give B with
      // two rows, then A with one.
      auto group = read.begin();
      while (group != read.end() && group->first != source) ++group;
      // Inserting may reallocate the vector, so group is set again from the returned iterator.
      if (group == read.end()) group = read.insert(read.end(), {source, {}});
      group->second.push_back({std::move(match.url), std::move(match.title), std::move(match.note)});
    }
    groups = std::move(read);
  } catch (const db::SqliteError&) {
    // An expression FTS5 refuses, or a storage failure: no subscription results.
    return "";
  }

  std::string out;
  // Rendering runs outside the try block, so an error from clean_url reaches the caller instead of
  // emptying the section.
  for (const auto& [source, rows] : groups) {
    std::string items;
    for (const RemoteRow& row : rows) {
      const std::string link = esc(db::clean_url(row.url));
      items += "<li><a href=\"" + link + "\" rel=\"noreferrer noopener\">" + esc(row.title) + "</a>";
      if (!row.note.empty()) items += " \u2014 <em>" + esc(row.note) + "</em>";
      items += " <small>(" + link + ")</small></li>";
    }
    out += "<details class=\"remote\" open><summary>from " + esc(source) + " (" + std::to_string(rows.size()) +
           ")</summary><ul>" + items + "</ul></details>";
  }
  return out;
}

}  // namespace murelin::handlers
