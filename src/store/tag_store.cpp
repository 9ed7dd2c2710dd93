#include "store/tag_store.h"

#include <utf8proc.h>

#include "base/text.h"
#include "base/utf8.h"
#include "store/db.h"

namespace murelin::handlers {
namespace {

// Each code point lower-cased by Unicode's simple mapping; ill-formed bytes are copied as they are.
std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = next_utf8(text, i);
    if (step.well_formed) {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(step.code_point))));
      i += step.length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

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
  db.execute("DELETE FROM page_tags WHERE page_id = ?", page_id);
  std::size_t start = 0;
  while (start <= tag_string.size()) {
    std::size_t end = tag_string.find(',', start);
    if (end == std::string::npos) end = tag_string.size();
    std::string_view piece = strip_space(std::string_view(tag_string).substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string name = lower_case(piece);
    db.execute("INSERT OR IGNORE INTO tags (name) VALUES (?)", name);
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

void _cleanup_orphaned_tags(db::Connection& db) {
  db.execute("DELETE FROM tags WHERE id NOT IN (SELECT DISTINCT tag_id FROM page_tags)");
}

}  // namespace murelin::handlers
