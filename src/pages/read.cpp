// The reading view of one saved page: what was stored about it and its stored text, for the
// user to read without going back to the site (which may have changed or gone).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/integer_text.h"
#include "pages/handlers.h"
#include "pages/reading_text.h"
#include "pages/tag_link.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/tag_store.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

Response handle_read(const FormFields& query) {
  std::int64_t page_id = 0;
  if (!parse_int(query.first("id"), &page_id)) return _error(404);
  db::PooledConnection db = db::get_db();
  const std::optional<db::PageRecord> page = db::find_page(*db, page_id);
  if (!page) return _error(404);
  const std::vector<std::string> tags = _get_page_tags(page_id, *db);

  const std::string id = std::to_string(page_id);
  std::string html = "<h1>" + esc(page->title.empty() ? page->url : page->title) + "</h1><p><small><a href=\"" +
                     esc(page->url) + "\" rel=\"noreferrer noopener\">" + esc(page->url) + "</a></small></p>";
  if (!page->note.empty()) html += "<div class=\"note\"><em>" + esc(page->note) + "</em></div>";
  if (!tags.empty()) {
    html += "<div class=\"tags\">";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      html += std::string(i ? " " : "") + "<a href=\"" + tag_path(tags[i]) + "\" class=\"tag\">[" + esc(tags[i]) + "]</a>";
    }
    html += "</div>";
  }
  if (!page->last_modified.empty()) html += "<p class=\"meta\">saved " + esc(page->last_modified) + "</p>";
  html += "<article>";
  const std::vector<std::string> paragraphs = reading_paragraphs(page->body);
  if (paragraphs.empty()) html += "<p><em>No text was stored for this page.</em></p>";
  for (const std::string& paragraph : paragraphs) html += "<p>" + esc(paragraph) + "</p>";
  html += "</article><p><a href=\"/edit/" + id + "\">edit</a> | <a href=\"/pages\">back</a></p>";
  return _respond(html);
}

}  // namespace murelin::handlers
