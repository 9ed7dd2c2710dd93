/*
 * Stores the links of each page and reads them back in bulk or one at a time. replace_page_links
 * rewrites a page's rows, for_each_link_after streams labels to a callback, and LinkLookup answers
 * single lookups with two prepared statements it reuses.
 */
#include "store/link_store.h"

namespace murelin::db {

void replace_page_links(Connection& db, std::int64_t page_id, const std::vector<Link>& links) {
  db.execute("DELETE FROM links WHERE page_id = ?", page_id);
  Statement insert = db.prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  for (const Link& link : links) {
    insert.bind_all(page_id, link.href, link.label);
    insert.run();
    // Makes the statement ready for the next link; SQLite refuses new bindings on one that has
    // been stepped and not reset.
    insert.reset();
  }
}

void for_each_link_after(Connection& db, std::int64_t after_id,
                         const std::function<void(std::int64_t link_id, std::int64_t page_id, std::string_view label)>& visit) {
  Statement stmt = db.prepare("SELECT id, page_id, label FROM links WHERE id > ? ORDER BY id");
  stmt.bind(1, after_id);
  while (stmt.step()) {
    // Read in place: a full index rebuild visits every label, and copying each would double
    // the work.
    sqlite3_stmt* row = stmt.handle();
    // The text is fetched before its byte count, so that sqlite3_column_bytes measures the UTF-8
    // form the pointer refers to.
    const auto* label = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    visit(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1),
          label ? std::string_view(label, sqlite3_column_bytes(row, 2)) : std::string_view());
  }
}

std::int64_t max_link_id(Connection& db) { return db.query_int("SELECT max(id) FROM links").value_or(0); }

std::int64_t count_links(Connection& db) { return db.query_int("SELECT count(*) FROM links").value_or(0); }

LinkLookup::LinkLookup(Connection& db)
    : link_(db.prepare("SELECT url, label FROM links WHERE id = ?")),
      title_(db.prepare("SELECT title FROM pages WHERE id = ?")) {}

std::optional<LinkRow> LinkLookup::link(std::int64_t link_id) {
  // The previous call may have left the statement on a row, and it must be reset before a new id
  // is bound.
  link_.reset();
  link_.bind(1, link_id);
  if (!link_.step()) return std::nullopt;
  return LinkRow{link_.column_text(0), link_.column_text(1)};
}

std::optional<std::string> LinkLookup::page_title(std::int64_t page_id) {
  title_.reset();
  title_.bind(1, page_id);
  if (!title_.step()) return std::nullopt;
  return title_.column_text(0);
}

}  // namespace murelin::db
