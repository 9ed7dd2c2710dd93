#include "pages/search_sections.h"

#include <sqlite3.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

std::string_view column_view(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, column))};
}

bool is_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Lower-cases label into buffer. Most labels are ASCII, whose full lower-case form is its ASCII
// lower-case form; only the others pay for Unicode case mapping.
void lower_label_into(std::string_view label, std::string& buffer) {
  if (is_ascii(label)) {
    buffer.assign(label);
    for (char& c : buffer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    buffer = lower_text(label);
  }
}

}  // namespace

std::string trusted_sites_section(const std::string& query, const std::set<std::string>& shown_urls,
                                  db::Connection& db) {
  const std::vector<std::string> words = split_words(lower_text(query));
  if (words.empty()) return "";

  // The scan reads the links table alone (in link id order) and looks up the source page only
  // for a link that is about to be taken: a link without a page is never taken, exactly as if
  // the scan joined pages, but the join is not paid for the links that do not match.
  db::Statement links = db.prepare("SELECT url, label, page_id FROM links ORDER BY id");
  db::Statement source = db.prepare("SELECT title FROM pages WHERE id = ?");
  std::set<std::string> taken;
  std::vector<TakenLink> list;
  std::string lowered;
  while (list.size() < MAX_TRUSTED_LINKS && links.step()) {
    sqlite3_stmt* row = links.handle();
    lower_label_into(column_view(row, 1), lowered);
    bool matches = false;
    for (const std::string& word : words) {
      if (lowered.find(word) != std::string::npos) {
        matches = true;
        break;
      }
    }
    if (!matches) continue;
    std::string url(column_view(row, 0));
    if (shown_urls.count(url) || taken.count(url)) continue;
    source.reset();
    source.bind(1, sqlite3_column_int64(row, 2));
    if (!source.step()) continue;
    taken.insert(url);
    list.push_back({std::move(url), std::string(column_view(row, 1)), source.column_text(0)});
  }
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
