// GET /api/sites: the saved sites as one JSON document for peers, in full or as the delta since
// a moment, when the user shares them. Answers browser and mesh requests alike.
#include "pages/sharing.h"

#include "base/text.h"
#include "pages/handlers.h"
#include "store/address_guard.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

Value text_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

}  // namespace

Response handle_api_sites(const FormFields& query) {
  const StringMap cors{{"Access-Control-Allow-Origin", "*"}};
  if (!settings::is_on(settings::SHARING_ENABLED)) {
    return _json_response(Map{{"error", "sharing disabled"}}, 403, cors);
  }
  const std::string since = std::string(trim(query.first("since", "")));

  List sites;
  List all_urls;
  {
    auto conn = db::get_db();
    const std::vector<db::SharedPage> pages = since.empty() ? db::list_pages_for_sharing(*conn, MAX_API_SITES)
                                                            : db::list_pages_changed_since(*conn, since, MAX_API_SITES);
    for (const db::SharedPage& page : pages) {
      // A page under a name of this machine or its network (saved by hand, or kept from an
      // earlier import) stays private whatever the sharing setting.
      if (db::names_local_host(page.url)) continue;
      List tags;
      for (auto& tag : _get_page_tags(page.id, *conn)) tags.emplace_back(std::move(tag));
      sites.emplace_back(Map{{"url", page.url},
                             {"title", text_or_null(page.title)},
                             {"note", text_or_null(page.note)},
                             {"tags", std::move(tags)},
                             {"last_modified", page.last_modified}});
    }
    if (since.empty()) {
      for (std::string& url : db::list_page_urls(*conn, MAX_API_SITES)) {
        if (!db::names_local_host(url)) all_urls.emplace_back(std::move(url));
      }
    }
  }

  Map answer{{"name", db::get_site_name()}, {"sites", std::move(sites)}};
  if (since.empty()) answer.set("all_urls", std::move(all_urls));
  // Subscribers that were refused a search ask again once a sync tells them they may.
  if (settings::is_on(settings::SHARE_SEARCH)) answer.set("search", true);
  return _json_response(answer, 200, cors);
}

}  // namespace murelin::handlers
