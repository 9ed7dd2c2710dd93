/*
 * Reads, replaces and searches the links between pages and tags. Writing passes each name through
 * _tag_name, while the lookups by name compare the stored text exactly, so their callers must pass
 * names already in that form. The overloads without a connection borrow one and hand over to those
 * that take one; the writing one wraps that call in a transaction.
 */
#include "store/tag_store.h"

#include "base/text.h"
#include "store/db.h"

namespace murelin::handlers {

std::vector<std::string> _get_page_tags(std::int64_t page_id, db::Connection& db) {
  db::Statement select = db.prepare(
      "SELECT t.name FROM tags t JOIN page_tags pt ON t.id = pt.tag_id WHERE pt.page_id = ? ORDER BY t.name");
  select.bind(1, page_id);
  std::vector<std::string> names;
  while (select.step()) names.push_back(select.column_text(0));
  return names;
}

std::vector<std::string> _get_page_tags(std::int64_t page_id) {
  db::PooledConnection db = db::get_db();
  return _get_page_tags(page_id, *db);
}

void _set_page_tags(std::int64_t page_id, const std::string& tag_string, db::Connection& db) {
  // The old links go first, so a text without names leaves the page untagged. Outside a
  // transaction, a failure further down would lose them.
  db.execute("DELETE FROM page_tags WHERE page_id = ?", page_id);
  std::size_t start = 0;
  // Ends when start passes the size. For "a, b" (size 4) the pieces are [0, 1) and [2, 4), then
  // start is 5.
  while (start <= tag_string.size()) {
    std::size_t end = tag_string.find(',', start);
    if (end == std::string::npos) end = tag_string.size();
    std::string_view piece = strip_space(std::string_view(tag_string).substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string name = _tag_name(piece);
    db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", name);
    // The insert adds no row for a known name, so the id is read back by name, not taken from the
    // last insert.
    std::int64_t tag_id = db.query_int("SELECT id FROM tags WHERE name = ?", name).value();
    db.execute("INSERT OR IGNORE INTO page_tags (page_id, tag_id) VALUES (?, ?)", page_id, tag_id);
  }
}

void _set_page_tags(std::int64_t page_id, const std::string& tag_string) {
  db::PooledConnection db = db::get_db();
  db::Transaction transaction(*db);
  _set_page_tags(page_id, tag_string, *db);
  transaction.commit();
}

bool tag_in_use(const std::string& name, db::Connection& db) {
  return db.query_int("SELECT 1 FROM tags t JOIN page_tags pt ON pt.tag_id = t.id WHERE t.name = ? LIMIT 1", name)
      .has_value();
}

std::vector<std::int64_t> find_page_ids_with_tags(const std::vector<std::string>& names, std::int64_t limit,
                                                  db::Connection& db) {
  std::vector<std::int64_t> ids;
  if (names.empty()) return ids;
  // One join per name: a page is kept only when it carries each of them.
  std::string sql = "SELECT p.id FROM pages p";
  // Only the index goes into the SQL text (pt0, t0, pt1, t1); the names themselves are bound.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string n = std::to_string(i);
    sql += " JOIN page_tags pt" + n + " ON pt" + n + ".page_id = p.id JOIN tags t" + n + " ON t" + n + ".id = pt" + n +
           ".tag_id AND t" + n + ".name = ?";
  }
  sql += " ORDER BY p.id DESC LIMIT ?";
  db::Statement select = db.prepare(sql);
  int position = 1;
  for (const std::string& name : names) select.bind(position++, name);
  // By now position is names.size() + 1, the placeholder of LIMIT.
  select.bind(position, limit);
  while (select.step()) ids.push_back(select.column_int(0));
  return ids;
}

void _cleanup_orphaned_tags(db::Connection& db) {
  db.execute("DELETE FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM page_tags)");
}

}  // namespace murelin::handlers
