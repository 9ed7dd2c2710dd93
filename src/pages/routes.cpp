/*
 * Binds each method and path of the program to the handler that answers it, and gives the
 * dispatcher a way to check API tokens. The table is filled by one function, kept in a
 * function-local static and passed along with each request to dispatch_request. Small lambdas
 * adapt the handlers' differing signatures, handing over just the query, the body, the id or the
 * whole request. Exact paths, paths ending in a name and paths ending in an id sit in separate
 * tables, split again by method.
 */
#include "pages/routes.h"

#include "pages/api_tokens_section.h"
#include "pages/authority_section.h"
#include "pages/friend_results.h"
#include "pages/handlers.h"
#include "pages/model_state.h"
#include "pages/readable_copies.h"
#include "store/db.h"
#include "web/responses.h"
#include "store/token_store.h"

namespace murelin::handlers {

namespace {

// What the routes of the account do, in the words of a token's refusal (web/dispatcher.h).
constexpr std::string_view OPEN_SETTINGS = "open the customize page";
constexpr std::string_view CHANGE_SETTINGS = "change the settings";

// Fills a local table and returns it by value; page_routes keeps the one instance used for
// requests. The lambdas capture nothing, so what a handler needs must come from the request, the
// path or the stores.
RouteTable make_page_routes() {
  RouteTable routes;
  // An entry is a path, its handler and, for some routes, the words of a token's refusal. A new
  // route that touches the account needs that third part, since nothing here derives it from the
  // path.
  routes.get_exact = {
      {"/", [](const Request& r) { return handle_search(r.query); }},
      {"/add",
       [](const Request& r) {
         // One of these three fields is enough to make the request a share, and this is tested
         // before type: /add?url=x&type=subscribe goes to handle_share_target, not to the
         // subscribe form.
         if (r.query.contains("url") || r.query.contains("text") || r.query.contains("title")) {
           return handle_share_target(r.query);
         }
         // Reduces type to two known values: "subscribe" stays, while a missing type or something
         // like "other" becomes "index", so raw query text never reaches the form as its type.
         return handle_add_form("", r.query.first("type", "") == "subscribe" ? "subscribe" : "index");
       }},
      {"/pages", [](const Request& r) { return handle_pages(r.query); }},
      {"/read", [](const Request& r) { return handle_read(r.query); }},
      {"/bookmark", [](const Request& r) { return handle_bookmark(r.query); }},
      // The customize page shows the tokens, the signed-in devices and the bookmarklet's key.
      {"/style", [](const Request&) { return handle_style_form(); }, OPEN_SETTINGS},
      {"/about", [](const Request&) { return handle_about(); }},
      {"/export", [](const Request& r) { return handle_export(r.query); }},
      {"/export/bookmarks.html", [](const Request&) { return handle_export_bookmarks(); }},
      // The backup holds the password's hash and the digests of every token and session.
      {"/export/backup.db", [](const Request&) { return handle_export_backup(); }, "download the backup"},
      {"/import", [](const Request&) { return handle_import_form(); }},
      {"/import/status", [](const Request& r) { return handle_import_status(r.query); }},
      {"/links/status", [](const Request&) { return handle_links_status(); }},
      {"/tags", [](const Request&) { return handle_tags(); }},
      {"/friends", [](const Request& r) { return handle_friends(r.query); }},
      {"/reindex", [](const Request&) { return handle_reindex_form(); }},
      {"/api/sites", [](const Request& r) { return handle_api_sites(r.query); }},
      {"/api/search", [](const Request& r) { return handle_api_search(r.query); }},
      {"/api/pages", [](const Request& r) { return handle_api_pages(r.query); }},
      {"/api/tags", [](const Request&) { return handle_api_tags(); }},
      {"/opensearch.xml", [](const Request& r) { return handle_opensearch(r); }},
      {"/manifest.webmanifest", [](const Request&) { return handle_manifest(); }},
      {"/icon-192.png", [](const Request&) { return handle_icon(192); }},
      {"/icon-512.png", [](const Request&) { return handle_icon(512); }},
      {"/favicon.ico", [](const Request&) { return handle_favicon(); }},
      {AUTHORITY_PATH, [](const Request&) { return handle_authority_download(); }},
      {"/suggest", [](const Request& r) { return handle_suggest(r.query); }},
      {"/subscriptions", [](const Request&) { return handle_subscriptions(); }},
  };
  // The key is a prefix with its closing slash and the handler gets the name after it, which keeps
  // /tags/cooking apart from the exact path /tags above.
  routes.get_by_name = {
      {"/tags/", [](const std::string& name, const Request& r) { return handle_tag_browse(name, r.query); }},
  };
  // The handlers take the number that follows the prefix: /edit/12 calls handle_edit_form(12).
  // /delete/ here leads to the confirmation handler; handle_delete itself is bound only in the
  // POST table.
  routes.get_by_id = {
      {"/edit/", [](std::int64_t id, const Request&) { return handle_edit_form(id); }},
      {"/delete/", [](std::int64_t id, const Request&) { return handle_delete_confirm(id); }},
      {"/subscriptions/browse/", [](std::int64_t id, const Request&) { return handle_subscription_browse(id); }},
      {"/api/pages/", [](std::int64_t id, const Request&) { return handle_api_page(id); }},
  };
  // Several paths also stand in the GET table, as /add, /import and /reindex do, with a different
  // handler there; changing a path means changing both entries and the forms that post to it.
  routes.post_exact = {
      {"/add", [](const Request& r) { return handle_add_submit(r.body); }},
      {"/pages/bulk", [](const Request& r) { return handle_bulk_action(r.body); }},
      {"/add/manual", [](const Request& r) { return handle_add_manual_submit(r.body); }},
      // The template is markup of the user's own, shown on every page a signed-in browser opens.
      {"/style", [](const Request& r) { return handle_style_submit(r.body); }, CHANGE_SETTINGS},
      {"/style/reset",
       [](const Request&) {
         // The setting is written before the form is built, so the returned page is made after the
         // change. The answer is the page itself with a message, not a redirect.
         db::set_setting("custom_template", "");
         return handle_style_form("Template reset to default.");
       },
       CHANGE_SETTINGS},
      {"/style/vacuum",
       [](const Request&) {
         // Runs within the request, so the answer waits until the vacuum returns; if it throws,
         // the message below is never produced.
         db::vacuum_db();
         return handle_style_form("Database vacuumed.");
       },
       CHANGE_SETTINGS},
      {"/import", [](const Request& r) { return handle_import_submit(r.body); }},
      {"/import/file", [](const Request& r) { return handle_import_file_submit(r); }},
      {"/import/history", [](const Request& r) { return handle_history_submit(r.body); }},
      {"/links/check", [](const Request&) { return handle_links_check_submit(); }},
      {"/reindex", [](const Request& r) { return handle_reindex_submit(r.body); }},
      {"/reindex/copies", [](const Request& r) { return handle_readable_copies_submit(r.body); }},
      {"/network", [](const Request& r) { return handle_network_submit(r.body); },
       "change the network address, host names or certificate files"},
      {"/password", [](const Request& r) { return handle_password_submit(r.body); }, "change the password"},
      {"/logout", [](const Request&) { return _redirect("/"); }},
      {"/reindex/model", [](const Request& r) { return handle_model_download_submit(r.body); }},
      {"/subscriptions/add", [](const Request& r) { return handle_subscription_add(r.body); }},
      {"/subscriptions/pick", [](const Request& r) { return handle_subscription_pick(r.body); }},
      {"/subscriptions/syncall", [](const Request&) { return handle_subscription_syncall(); }},
      {"/api/pages", [](const Request& r) { return handle_api_page_add(r); }},
      {"/style/tokens", [](const Request& r) { return handle_token_create(r.body); }, "make API tokens"},
  };
  // The id comes from the path and the form fields from the body; of these handlers only the edit
  // one takes the body. The two revoke routes carry refusal words of their own, as making tokens
  // does above.
  routes.post_by_id = {
      {"/edit/", [](std::int64_t id, const Request& r) { return handle_edit_submit(id, r.body); }},
      {"/delete/", [](std::int64_t id, const Request&) { return handle_delete(id); }},
      {"/subscriptions/sync/", [](std::int64_t id, const Request&) { return handle_subscription_sync(id); }},
      {"/subscriptions/autosync/", [](std::int64_t id, const Request&) { return handle_subscription_autosync(id); }},
      {"/subscriptions/delete/", [](std::int64_t id, const Request&) { return handle_subscription_delete(id); }},
      {"/sessions/revoke/", [](std::int64_t id, const Request&) { return handle_session_revoke(id); },
       "sign devices out"},
      {"/style/tokens/revoke/", [](std::int64_t id, const Request&) { return handle_token_revoke(id); },
       "revoke API tokens"},
  };
  // Shares its prefix with the GET and DELETE entries for /api/pages/, so the method alone decides
  // whether page 12 is read, changed or deleted.
  routes.patch_by_id = {
      {"/api/pages/", [](std::int64_t id, const Request& r) { return handle_api_page_update(id, r); }},
  };
  routes.delete_by_id = {
      {"/api/pages/", [](std::int64_t id, const Request&) { return handle_api_page_delete(id); }},
  };
  // Turns a presented token into what it permits. The table holds no copy of the tokens: each call
  // asks the store. An empty result means the token was not found, which differs from a grant that
  // is read-only.
  routes.check_token = [](std::string_view presented) -> std::optional<TokenGrant> {
    const std::optional<db::ApiToken> token = db::find_api_token(presented);
    if (!token) return std::nullopt;
    // Only the read-only mark is passed on; the rest of the stored token stays out of the
    // dispatcher's reach.
    return TokenGrant{token->read_only};
  };
  return routes;
}

}  // namespace

const RouteTable& page_routes() {
  // C++ makes simultaneous first callers wait for one initialization, and if building the table
  // throws, the next call tries again. Being const and static, it can be returned by reference
  // without a lock.
  static const RouteTable routes = make_page_routes();
  return routes;
}

// The first request through here also builds the table, unless page_routes was called earlier.
Response dispatch_page_request(const Request& request) { return dispatch_request(page_routes(), request); }

}  // namespace murelin::handlers
