#include "web/dispatcher.h"

#include <functional>
#include <optional>
#include <string_view>

#include "pages/handlers.h"
#include "store/db.h"
#include "web/csrf.h"
#include "web/pagination.h"
#include "web/responses.h"
#include "web/text_codec.h"

namespace murelin::handlers {

namespace {

constexpr const char* DISPATCH_CSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src * data:; "
    "frame-ancestors 'none'; form-action 'self'; base-uri 'self'";

using ExactHandler = std::function<Response(const Request&)>;
using IdHandler = std::function<Response(std::int64_t, const Request&)>;

struct ExactRoute {
  std::string_view path;
  ExactHandler handler;
};

struct IdRoute {
  std::string_view prefix;
  IdHandler handler;
};

const std::vector<ExactRoute>& get_exact_routes() {
  static const std::vector<ExactRoute> routes = {
      {"/", [](const Request& r) { return handle_search(r.query); }},
      {"/add",
       [](const Request& r) {
         return handle_add_form("", r.query.first("type", "") == "subscribe" ? "subscribe" : "index");
       }},
      {"/pages", [](const Request& r) { return handle_pages(r.query); }},
      {"/bookmark", [](const Request& r) { return handle_bookmark(r.query); }},
      {"/style", [](const Request&) { return handle_style_form(); }},
      {"/about", [](const Request&) { return handle_about(); }},
      {"/export", [](const Request& r) { return handle_export(r.query); }},
      {"/import", [](const Request&) { return handle_import_form(); }},
      {"/tags", [](const Request&) { return handle_tags(); }},
      {"/reindex", [](const Request&) { return handle_reindex_form(); }},
      {"/api/sites", [](const Request& r) { return handle_api_sites(r.query); }},
      {"/subscriptions", [](const Request&) { return handle_subscriptions(); }},
  };
  return routes;
}

const std::vector<IdRoute>& get_id_routes() {
  static const std::vector<IdRoute> routes = {
      {"/edit/", [](std::int64_t id, const Request&) { return handle_edit_form(id); }},
      {"/delete/", [](std::int64_t id, const Request&) { return handle_delete_confirm(id); }},
      {"/subscriptions/browse/", [](std::int64_t id, const Request&) { return handle_subscription_browse(id); }},
  };
  return routes;
}

const std::vector<ExactRoute>& post_exact_routes() {
  static const std::vector<ExactRoute> routes = {
      {"/add", [](const Request& r) { return handle_add_submit(r.body); }},
      {"/pages/bulk", [](const Request& r) { return handle_bulk_action(r.body); }},
      {"/add/manual", [](const Request& r) { return handle_add_manual_submit(r.body); }},
      {"/style", [](const Request& r) { return handle_style_submit(r.body); }},
      {"/style/reset",
       [](const Request&) {
         db::set_setting("custom_template", "");
         return handle_style_form("Template reset to default.");
       }},
      {"/style/vacuum",
       [](const Request&) {
         db::vacuum_db();
         return handle_style_form("Database vacuumed.");
       }},
      {"/import", [](const Request& r) { return handle_import_submit(r.body); }},
      {"/reindex", [](const Request& r) { return handle_reindex_submit(r.body); }},
      {"/subscriptions/add", [](const Request& r) { return handle_subscription_add(r.body); }},
      {"/subscriptions/pick", [](const Request& r) { return handle_subscription_pick(r.body); }},
      {"/subscriptions/syncall", [](const Request&) { return handle_subscription_syncall(); }},
  };
  return routes;
}

const std::vector<IdRoute>& post_id_routes() {
  static const std::vector<IdRoute> routes = {
      {"/edit/", [](std::int64_t id, const Request& r) { return handle_edit_submit(id, r.body); }},
      {"/delete/", [](std::int64_t id, const Request&) { return handle_delete(id); }},
      {"/subscriptions/sync/", [](std::int64_t id, const Request&) { return handle_subscription_sync(id); }},
      {"/subscriptions/autosync/", [](std::int64_t id, const Request&) { return handle_subscription_autosync(id); }},
      {"/subscriptions/delete/", [](std::int64_t id, const Request&) { return handle_subscription_delete(id); }},
  };
  return routes;
}

// The rest of the path after a prefix, read as a decimal id: digits with an optional leading
// sign and nothing else. Ids beyond 64 bits cannot name a row and are refused like any other
// malformed id.
std::optional<std::int64_t> extract_id(std::string_view rest) {
  std::int64_t id = 0;
  if (!parse_int(rest, &id, false)) return std::nullopt;
  return id;
}

// Tries the prefix routes in order. Returns nullopt when no prefix matches.
std::optional<Response> route_by_id(const std::vector<IdRoute>& routes, const Request& request) {
  for (const auto& route : routes) {
    if (request.path.rfind(route.prefix, 0) == 0) {
      auto id = extract_id(std::string_view(request.path).substr(route.prefix.size()));
      if (!id) return _error(400);
      return route.handler(*id, request);
    }
  }
  return std::nullopt;
}

std::optional<Response> route_exact(const std::vector<ExactRoute>& routes, const Request& request) {
  for (const auto& route : routes) {
    if (request.path == route.path) return route.handler(request);
  }
  return std::nullopt;
}

}  // namespace

Response _dispatch_inner(const Request& request) {
  if (request.method == "GET") {
    // Exact and prefix routes interleave in the route table; none of the exact paths starts
    // with a prefix of the table, so trying exact paths first answers the same.
    if (auto response = route_exact(get_exact_routes(), request)) return *response;
    if (request.path.rfind("/tags/", 0) == 0) {
      std::string name = percent_decode(std::string_view(request.path).substr(6), false);
      if (name.empty()) return _error(400);
      return handle_tag_browse(name, request.query);
    }
    if (auto response = route_by_id(get_id_routes(), request)) return *response;
    return _error(404);
  }
  if (request.method == "POST") {
    if (!_check_csrf(request.body)) {
      return _respond("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>", 403);
    }
    if (auto response = route_exact(post_exact_routes(), request)) return *response;
    if (auto response = route_by_id(post_id_routes(), request)) return *response;
  }
  return _error(404);
}

Response dispatch_request(const Request& request) {
  std::string token = request.cookies.get("_csrf", "");
  if (token.empty()) token = new_csrf_token();
  _set_request_token(token);

  Response response = _dispatch_inner(request);

  response.headers.set("Set-Cookie", "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  if (response.content_type.rfind("text/html", 0) == 0) {
    response.headers.set("Content-Security-Policy", DISPATCH_CSP);
  }
  return response;
}

}  // namespace murelin::handlers
