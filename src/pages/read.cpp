// The reading view of one saved page: what was stored about it and its readable copy (or, for a
// page without one, its stored text as paragraphs), for the user to read without going back to
// the site (which may have changed or gone).
//
// The copy is the page's own markup, reduced to structure when it was saved
// (store/readable_copy.h). The view is served under a policy of its own that lets nothing run,
// frame or load from elsewhere, should anything in a copy have slipped past that reduction.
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
#include "store/readable_copy_store.h"
#include "store/tag_store.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Only the view's own inline style and data: images; no script, no frame, nothing remote.
// form-action stays 'self' for a search form the user's page template may hold.
constexpr const char* READING_CSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'; form-action 'self'; "
    "base-uri 'none'";

// A comfortable measure for reading, and light or dark as the browser prefers.
constexpr const char* READING_STYLE =
    "<style>:root{color-scheme:light dark}"
    "main.reading{max-width:42em;margin:0 auto;padding:0 1em;line-height:1.6;overflow-wrap:break-word}"
    "main.reading pre{overflow-x:auto;padding:.6em;background:rgba(127,127,127,.12)}"
    "main.reading table{border-collapse:collapse;display:block;overflow-x:auto}"
    "main.reading th,main.reading td{border:1px solid rgba(127,127,127,.45);padding:.2em .5em}"
    "main.reading blockquote{margin-left:0;padding-left:1em;border-left:3px solid rgba(127,127,127,.5)}"
    "@media (prefers-color-scheme: dark){body{background:#17191c;color:#dedede}a{color:#8fb8ff}"
    "a:visited{color:#c6a2ff}}"
    "@media (prefers-color-scheme: light){body{background:#fff;color:#1c1c1c}}</style>";

}  // namespace

Response handle_read(const FormFields& query) {
  std::int64_t page_id = 0;
  if (!parse_int(query.first("id"), &page_id)) return _error(404);
  db::PooledConnection db = db::get_db();
  const std::optional<db::PageRecord> page = db::find_page(*db, page_id);
  if (!page) return _error(404);
  const std::vector<std::string> tags = _get_page_tags(page_id, *db);
  const std::optional<std::string> copy = db::find_readable_copy(*db, page_id);

  const std::string id = std::to_string(page_id);
  std::string html = std::string(READING_STYLE) + "<main class=\"reading\"><h1>" + esc(page->title.empty() ? page->url : page->title) + "</h1><p><small><a href=\"" +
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
  if (copy) {
    html += *copy;
  } else {
    const std::vector<std::string> paragraphs = reading_paragraphs(page->body);
    if (paragraphs.empty()) html += "<p><em>No text was stored for this page.</em></p>";
    for (const std::string& paragraph : paragraphs) html += "<p>" + esc(paragraph) + "</p>";
  }
  html += "</article><p><a href=\"/edit/" + id + "\">edit</a> | <a href=\"/pages\">back</a></p></main>";
  Response response = _respond(html);
  response.headers.set("Content-Security-Policy", READING_CSP);
  return response;
}

}  // namespace murelin::handlers
