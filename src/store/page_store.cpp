/*
 * Reads and writes saved pages and counts their tags and embedded chunks, all by SQL on the
 * caller's connection. Searching takes two steps: find_page_ids_by_text returns ranked ids, and
 * find_pages_by_ids loads the rows of the ids it is given, in their order. Several queries share
 * small row readers that pick columns by position, so their SELECT lists must keep the order the
 * reader expects. Both save functions insert or update by URL and then look up the id.
 */
#include "store/page_store.h"

#include <unordered_map>
#include <unordered_set>

#include "store/fts_ranking.h"

namespace murelin::db {

namespace {

// Keeps a NULL column apart from an empty string: NULL becomes nullopt, while "" stays an empty
// text.
std::optional<std::string> nullable_text(const Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return row.column_text(column);
}

// Expects the columns id, url, title, note in that order, from a statement that is bound but not
// yet stepped.
std::vector<PageListing> read_listings(Statement& stmt) {
  std::vector<PageListing> rows;
  while (stmt.step()) rows.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  return rows;
}

std::vector<SharedPage> read_shared(Statement& stmt) {
  std::vector<SharedPage> rows;
  while (stmt.step()) {
    rows.push_back({stmt.column_int(0), stmt.column_text(1), nullable_text(stmt, 2), nullable_text(stmt, 3),
                    stmt.column_text(4)});
  }
  return rows;
}

// Reads the current row, so step must have returned true just before. The columns are id, url,
// title, body, note, summary, last_modified.
PageRecord read_record(const Statement& stmt) {
  return {stmt.column_int(0), stmt.column_text(1), stmt.column_text(2),
          stmt.column_text(3), stmt.column_text(4), stmt.column_text(5), stmt.column_text(6)};
}

}  // namespace

std::int64_t count_pages(Connection& db) { return db.query_int("SELECT count(*) FROM pages").value_or(0); }

std::int64_t count_pages_with_embeddings(Connection& db) {
  // A page may own many chunks and still counts once; chunks without a page are left out.
  return db.query_int("SELECT COUNT(DISTINCT page_id) FROM chunks WHERE page_id IS NOT NULL").value_or(0);
}

std::int64_t count_used_tags(Connection& db) {
  return db.query_int("SELECT COUNT(DISTINCT tag_id) FROM page_tags").value_or(0);
}

std::int64_t count_pages_with_tag(Connection& db, const std::string& tag_name) {
  return db.query_int("SELECT count(*) FROM page_tags pt JOIN tags t ON t.id = pt.tag_id WHERE t.name = ?", tag_name)
      .value_or(0);
}

std::vector<std::int64_t> find_page_ids_by_text(Connection& db, const std::string& fts_query, std::int64_t limit) {
  // Only the ids: the rows of the shown page are read later, which spares loading the text of
  // a hundred pages on every search. The ranking runs on the full-text index alone, in one pass
  // (store/fts_ranking.h), and only its best rows are looked up in pages: joining before the
  // limit would visit the row of every match, and rows hold their text, so a common word would
  // read most of the table. The full-text entries follow the rows by trigger, so the lookup only
  // guards against an entry without one.
  if (limit <= 0) return {};
  // The cast needs the check above: a limit of -1 would turn into a huge unsigned number.
  const std::vector<RankedHit> hits =
      best_fts_hits(db, "pages_fts", fts_query, {10.0, 1.0, 5.0, 3.0}, static_cast<std::size_t>(limit));
  if (hits.empty()) return {};
  std::string placeholders;
  // Builds one placeholder per hit, so three hits give "?,?,?"; the ids themselves are bound, from
  // position 1.
  for (std::size_t i = 0; i < hits.size(); ++i) placeholders += i ? ",?" : "?";
  Statement stmt = db.prepare("SELECT id FROM pages WHERE id IN (" + placeholders + ")");
  for (std::size_t i = 0; i < hits.size(); ++i) stmt.bind(static_cast<int>(i + 1), hits[i].rowid);
  std::unordered_set<std::int64_t> present;
  while (stmt.step()) present.insert(stmt.column_int(0));
  std::vector<std::int64_t> ids;
  // The IN query returns rows in no promised order, so the ranking is restored by walking the hits
  // again. Hits without a row are dropped after the limit was applied, so fewer than limit ids may
  // come back.
  for (const RankedHit& hit : hits) {
    if (present.count(hit.rowid)) ids.push_back(hit.rowid);
  }
  return ids;
}

std::vector<PageRecord> find_pages_by_ids(Connection& db, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ",?" : "?";
  Statement stmt =
      db.prepare("SELECT id, url, title, body, note, summary, last_modified FROM pages WHERE id IN (" + placeholders + ")");
  for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 1), ids[i]);
  // Collected by id first, because an IN list does not set the order of the rows; the loop below
  // then follows ids.
  std::unordered_map<std::int64_t, PageRecord> by_id;
  while (stmt.step()) {
    PageRecord row = read_record(stmt);
    by_id.emplace(row.id, std::move(row));
  }
  std::vector<PageRecord> rows;
  for (std::int64_t id : ids) {
    auto found = by_id.find(id);
    // Copied and not moved, since an id given twice yields its row twice. Ids without a page are
    // skipped.
    if (found != by_id.end()) rows.push_back(found->second);
  }
  return rows;
}

std::optional<PageRecord> find_page(Connection& db, std::int64_t page_id) {
  Statement stmt = db.prepare("SELECT id, url, title, body, note, summary, last_modified FROM pages WHERE id = ?");
  stmt.bind(1, page_id);
  if (!stmt.step()) return std::nullopt;
  return read_record(stmt);
}

std::optional<std::int64_t> find_page_id_by_url(Connection& db, const std::string& url) {
  return db.query_int("SELECT id FROM pages WHERE url = ?", url);
}

std::vector<PageListing> list_pages_newest_first(Connection& db, std::int64_t limit, std::int64_t offset) {
  Statement stmt = db.prepare("SELECT id, url, title, note FROM pages ORDER BY id DESC LIMIT ? OFFSET ?");
  stmt.bind_all(limit, offset);
  return read_listings(stmt);
}

std::vector<PageListing> list_pages_with_tag(Connection& db, const std::string& tag_name, std::int64_t limit,
                                             std::int64_t offset) {
  Statement stmt = db.prepare(
      "SELECT p.id, p.url, p.title, p.note FROM pages p JOIN page_tags pt ON p.id = pt.page_id "
      "JOIN tags t ON t.id = pt.tag_id WHERE t.name = ? ORDER BY p.id DESC LIMIT ? OFFSET ?");
  stmt.bind_all(tag_name, limit, offset);
  return read_listings(stmt);
}

std::vector<TagCount> list_tags_with_page_counts(Connection& db) {
  // The inner join leaves out tags that no page carries, so a count is at least 1.
  Statement stmt = db.prepare(
      "SELECT t.name, count(*) FROM tags t JOIN page_tags pt ON t.id = pt.tag_id GROUP BY t.id ORDER BY t.name");
  std::vector<TagCount> tags;
  while (stmt.step()) tags.push_back({stmt.column_text(0), stmt.column_int(1)});
  return tags;
}

std::vector<std::string> list_page_urls(Connection& db, std::int64_t limit) {
  Statement stmt = db.prepare("SELECT url FROM pages LIMIT ?");
  stmt.bind_all(limit);
  std::vector<std::string> urls;
  while (stmt.step()) urls.push_back(stmt.column_text(0));
  return urls;
}

std::vector<SharedPage> list_pages_for_sharing(Connection& db, std::int64_t limit) {
  Statement stmt = db.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id DESC LIMIT ?");
  stmt.bind_all(limit);
  return read_shared(stmt);
}

std::vector<SharedPage> list_pages_changed_since(Connection& db, const std::string& since, std::int64_t limit) {
  // The comparison is strict: a page whose last_modified equals since is not returned. When more
  // than limit pages changed, those with the highest ids are kept.
  Statement stmt = db.prepare(
      "SELECT id, url, title, note, last_modified FROM pages WHERE last_modified > ? ORDER BY id DESC LIMIT ?");
  stmt.bind_all(since, limit);
  return read_shared(stmt);
}

std::vector<ExportedPage> list_pages_for_export(Connection& db, std::int64_t limit, std::int64_t offset) {
  // Oldest first, so pages saved between two batches land at the end and do not shift the offsets
  // of earlier ones.
  Statement stmt = db.prepare("SELECT url, title, note FROM pages ORDER BY id ASC LIMIT ? OFFSET ?");
  stmt.bind_all(limit, offset);
  std::vector<ExportedPage> pages;
  while (stmt.step()) pages.push_back({stmt.column_text(0), nullable_text(stmt, 1), nullable_text(stmt, 2)});
  return pages;
}

std::vector<BookmarkedPage> list_pages_with_tags(Connection& db) {
  std::vector<BookmarkedPage> pages;
  std::unordered_map<std::int64_t, std::size_t> index;
  {
    Statement stmt = db.prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id ASC");
    while (stmt.step()) {
      BookmarkedPage page;
      page.id = stmt.column_int(0);
      page.url = stmt.column_text(1);
      page.title = stmt.column_text(2);
      page.note = stmt.column_text(3);
      page.last_modified = stmt.column_text(4);
      // Remembers the position the page is about to take, so it must run before the push_back; the
      // first page gets 0.
      index.emplace(page.id, pages.size());
      pages.push_back(std::move(page));
    }
  }
  // One pass over the tag links rather than a query per page.
  Statement stmt = db.prepare(
      "SELECT pt.page_id, t.name FROM page_tags pt JOIN tags t ON t.id = pt.tag_id ORDER BY pt.page_id, t.name");
  while (stmt.step()) {
    auto found = index.find(stmt.column_int(0));
    // A tag row whose page was not read above is skipped. Rows arrive sorted by name within a
    // page, so each tags list is in name order.
    if (found != index.end()) pages[found->second].tags.push_back(stmt.column_text(1));
  }
  return pages;
}

// A re-save with an empty note (the add form left blank, the bookmarklet, which sends none) keeps
// the note the user wrote before; only a non-empty note replaces it. Clearing a note is the edit
// form's job.
#define KEPT_NOTE "note=CASE WHEN excluded.note = '' THEN pages.note ELSE excluded.note END"

std::int64_t save_fetched_page(Connection& db, const std::string& url, const std::string& title,
                               const std::string& body, const std::string& note, const std::string& last_modified,
                               const std::string& summary, const std::string& reticulum_dest) {
  // An update in place keeps the row's id, so page_tags and links rows that refer to it stay
  // attached. ON CONFLICT(url) relies on url being unique in pages.
  db.execute(
      "INSERT INTO pages (url, title, body, note, last_modified, summary, reticulum_dest) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(url) DO UPDATE SET title=excluded.title, "
      "body=excluded.body, " KEPT_NOTE ", last_modified=excluded.last_modified, "
      "summary=excluded.summary, reticulum_dest=excluded.reticulum_dest",
      url, title, body, note, last_modified, summary, reticulum_dest);
  // Looked up by URL, because last_insert_rowid is not set when the statement updates an existing
  // row.
  return find_page_id_by_url(db, url).value();
}

std::int64_t save_manual_page(Connection& db, const std::string& url, const std::string& title,
                              const std::string& body, const std::string& note, const std::string& last_modified,
                              const std::string& summary) {
  // reticulum_dest is not named here, so saving over an existing page leaves its stored value as
  // it was.
  db.execute(
      "INSERT INTO pages (url, title, body, note, last_modified, summary) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(url) DO UPDATE SET title=excluded.title, body=excluded.body, " KEPT_NOTE ", "
      "last_modified=excluded.last_modified, summary=excluded.summary",
      url, title, body, note, last_modified, summary);
  return find_page_id_by_url(db, url).value();
}

#undef KEPT_NOTE

void update_page_texts(Connection& db, std::int64_t page_id, const std::string& title, const std::string& summary,
                       const std::string& note) {
  // Writes the note as given, so an empty one clears it, unlike in the save functions. body and
  // last_modified are left alone.
  db.execute("UPDATE pages SET title = ?, summary = ?, note = ? WHERE id = ?", title, summary, note, page_id);
}

void delete_page(Connection& db, std::int64_t page_id) {
  // Rows that refer to the page go before the page itself. Nothing is committed here, so the three
  // deletes take effect together only within a transaction of the caller.
  db.execute("DELETE FROM page_tags WHERE page_id = ?", page_id);
  db.execute("DELETE FROM links WHERE page_id = ?", page_id);
  db.execute("DELETE FROM pages WHERE id = ?", page_id);
}

}  // namespace murelin::db
