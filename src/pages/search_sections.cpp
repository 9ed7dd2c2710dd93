#include "pages/search_sections.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pages/link_labels.h"
#include "pages/page_text.h"
#include "store/clean_url.h"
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
  db::Statement link = db.prepare("SELECT url, label FROM links WHERE id = ?");
  db::Statement source = db.prepare("SELECT title FROM pages WHERE id = ?");
  std::set<std::string> taken;
  std::vector<TakenLink> list;
  for_each_label_match(words, db, [&](const LabelMatch& match) {
    link.reset();
    link.bind(1, match.link_id);
    if (!link.step()) return true;
    std::string url = link.column_text(0);
    if (shown_urls.count(url) || taken.count(url)) return true;
    source.reset();
    source.bind(1, match.page_id);
    if (!source.step()) return true;
    taken.insert(url);
    list.push_back({std::move(url), link.column_text(1), source.column_text(0)});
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
    db::Statement stmt = db.prepare(
        "SELECT rp.url, rp.title, rp.note, s.name AS source_name FROM remote_pages_fts rpf "
        "JOIN remote_pages rp ON rpf.rowid = rp.id JOIN subscriptions s ON rp.subscription_id = s.id "
        "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT 50");
    stmt.bind(1, fts_query);
    std::vector<std::pair<std::string, std::vector<RemoteRow>>> read;
    while (stmt.step()) {
      std::string source = stmt.column_text(3);
      if (source.empty()) source = "unknown";
      auto group = read.begin();
      while (group != read.end() && group->first != source) ++group;
      if (group == read.end()) group = read.insert(read.end(), {source, {}});
      group->second.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    }
    groups = std::move(read);
  } catch (const db::SqliteError&) {
    // An expression FTS5 refuses, or a storage failure: no subscription results.
    return "";
  }

  std::string out;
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
