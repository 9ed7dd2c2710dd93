// GET /api/sites: the saved sites as one JSON document for peers, in full or as the delta since
// a moment, when the user shares them. Answers browser and mesh requests alike.
#include "pages/sharing.h"

#include "base/text.h"
#include "pages/handlers.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

Value text_or_null(const db::Statement& row, int column) {
  if (row.is_null(column)) return nullptr;
  return row.column_text(column);
}

}  // namespace

Response handle_api_sites(const FormFields& query) {
  const StringMap cors{{"Access-Control-Allow-Origin", "*"}};
  if (db::get_setting("sharing_enabled", "0") != "1") {
    return _json_response(Map{{"error", "sharing disabled"}}, 403, cors);
  }
  const std::string since = std::string(trim(query.first("since", "")));

  List sites;
  List all_urls;
  {
    auto conn = db::get_db();
    db::Statement rows =
        since.empty()
            ? conn->prepare("SELECT id, url, title, note, last_modified FROM pages ORDER BY id DESC LIMIT ?")
            : conn->prepare(
                  "SELECT id, url, title, note, last_modified FROM pages WHERE last_modified > ? "
                  "ORDER BY id DESC LIMIT ?");
    if (since.empty()) {
      rows.bind_all(MAX_API_SITES);
    } else {
      rows.bind_all(since, MAX_API_SITES);
    }
    while (rows.step()) {
      List tags;
      for (auto& tag : _get_page_tags(rows.column_int(0), *conn)) tags.emplace_back(std::move(tag));
      sites.emplace_back(Map{{"url", rows.column_text(1)},
                             {"title", text_or_null(rows, 2)},
                             {"note", text_or_null(rows, 3)},
                             {"tags", std::move(tags)},
                             {"last_modified", rows.column_text(4)}});
    }
    if (since.empty()) {
      db::Statement urls = conn->prepare("SELECT url FROM pages LIMIT ?");
      urls.bind_all(MAX_API_SITES);
      while (urls.step()) all_urls.emplace_back(urls.column_text(0));
    }
  }

  Map answer{{"name", db::get_site_name()}, {"sites", std::move(sites)}};
  if (since.empty()) answer.set("all_urls", std::move(all_urls));
  return _json_response(answer, 200, cors);
}

}  // namespace murelin::handlers
