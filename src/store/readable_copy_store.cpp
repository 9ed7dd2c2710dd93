/*
 * Moves readable copies between plain markup and the compressed blob in readable_copies, whose key
 * is page_id. Both writers compress html and insert it; they differ in what happens when the page
 * already has a row. The list and the count of pages without a copy share one condition, so the
 * count tells how much of a walk by id remains.
 */
#include "store/readable_copy_store.h"

#include "store/compressed_text.h"
#include "store/readable_copy.h"

namespace murelin::db {

void save_readable_copy(Connection& db, std::int64_t page_id, std::string_view html) {
  if (html.empty()) {
    db.execute("DELETE FROM readable_copies WHERE page_id = ?", page_id);
    return;
  }
  db.execute(
      "INSERT INTO readable_copies (page_id, html) VALUES (?, ?) "
      "ON CONFLICT(page_id) DO UPDATE SET html = excluded.html",
      page_id, compress_text(html));
}

void save_readable_copy_if_missing(Connection& db, std::int64_t page_id, std::string_view html) {
  // Unlike in save_readable_copy, empty html leaves an existing copy alone; a page without one
  // stays listed as lacking it.
  if (html.empty()) return;
  db.execute("INSERT INTO readable_copies (page_id, html) VALUES (?, ?) ON CONFLICT(page_id) DO NOTHING", page_id,
             compress_text(html));
}

std::optional<std::string> find_readable_copy(Connection& db, std::int64_t page_id) {
  Statement stmt = db.prepare("SELECT html FROM readable_copies WHERE page_id = ?");
  stmt.bind(1, page_id);
  if (!stmt.step()) return std::nullopt;
  const std::vector<std::uint8_t> blob = stmt.column_blob(0);
  // The same constant bounds a copy by default when it is written, so lowering it would leave
  // longer copies stored earlier above this limit.
  return decompress_text(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()),
                         MAX_READABLE_COPY_BYTES);
}

std::int64_t count_pages_with_readable_copy(Connection& db) {
  return db.query_int("SELECT count(*) FROM readable_copies").value_or(0);
}

std::vector<PageAddress> list_pages_without_readable_copy(Connection& db, std::int64_t after_id, std::int64_t limit) {
  // With pages 3, 5 and 9 lacking copies and a limit of 2, after_id 0 gives 3 and 5, then after_id
  // 5 gives 9.
  Statement stmt = db.prepare(
      "SELECT p.id, p.url FROM pages p WHERE p.id > ? AND NOT EXISTS "
      "(SELECT 1 FROM readable_copies c WHERE c.page_id = p.id) ORDER BY p.id LIMIT ?");
  stmt.bind_all(after_id, limit);
  std::vector<PageAddress> pages;
  while (stmt.step()) pages.push_back({stmt.column_int(0), stmt.column_text(1)});
  return pages;
}

std::int64_t count_pages_without_readable_copy(Connection& db, std::int64_t after_id) {
  return db
      .query_int(
          "SELECT count(*) FROM pages p WHERE p.id > ? AND NOT EXISTS "
          "(SELECT 1 FROM readable_copies c WHERE c.page_id = p.id)",
          after_id)
      .value_or(0);
}

}  // namespace murelin::db
