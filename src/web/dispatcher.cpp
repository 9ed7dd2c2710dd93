#include "web/dispatcher.h"

#include <optional>
#include <string_view>

#include "base/integer_text.h"
#include "store/bearer_token.h"
#include "web/csrf.h"
#include "web/responses.h"
#include "web/text_codec.h"

namespace murelin::handlers {

namespace {

constexpr const char* DISPATCH_CSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src * data:; "
    "frame-ancestors 'none'; form-action 'self'; base-uri 'self'";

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

// Tries the name routes in order. Returns nullopt when no prefix matches.
std::optional<Response> route_by_name(const std::vector<NameRoute>& routes, const Request& request) {
  for (const auto& route : routes) {
    if (request.path.rfind(route.prefix, 0) == 0) {
      std::string name = percent_decode(std::string_view(request.path).substr(route.prefix.size()), false);
      if (name.empty()) return _error(400);
      return route.handler(name, request);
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

// A 401 for the JSON API, with the challenge that names the scheme a client should use.
Response token_refusal(const std::string& message, const char* challenge) {
  return _json_response(Map{{"error", message}}, 401, StringMap{{"WWW-Authenticate", challenge}});
}

}  // namespace

Response _dispatch_inner(const RouteTable& routes, const Request& request) {
  // A presented token must be valid, whatever the route: a client whose token was revoked
  // learns it at once rather than from a page it did not expect.
  std::optional<TokenGrant> grant;
  if (const std::optional<std::string_view> presented = db::bearer_token(request.authorization)) {
    if (routes.check_token) grant = routes.check_token(*presented);
    if (!grant) return token_refusal("Invalid or revoked API token.", "Bearer error=\"invalid_token\"");
    if (grant->read_only && request.method != "GET") {
      return _json_response(Map{{"error", "This API token may only search and read."}}, 403);
    }
  }
  if (request.method == "GET") {
    if (auto response = route_exact(routes.get_exact, request)) return *response;
    if (auto response = route_by_name(routes.get_by_name, request)) return *response;
    if (auto response = route_by_id(routes.get_by_id, request)) return *response;
    return _error(404);
  }
  const bool changes_api = request.path.rfind(API_PREFIX, 0) == 0 &&
                           (request.method == "POST" || request.method == "PATCH" || request.method == "DELETE");
  if (changes_api && !grant) {
    return token_refusal("An API token is required to change the library: send Authorization: Bearer TOKEN.",
                         "Bearer");
  }
  if (request.method == "POST") {
    // A cookie rides along with any request the browser sends, a Bearer header only with those
    // the client wrote: a request that a valid token authenticates cannot be forged by another
    // site, so it needs no CSRF token.
    if (!grant && !_check_csrf(request.body)) {
      return _respond("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>", 403);
    }
    if (auto response = route_exact(routes.post_exact, request)) return *response;
    if (auto response = route_by_id(routes.post_by_id, request)) return *response;
  }
  if (request.method == "PATCH") {
    if (auto response = route_by_id(routes.patch_by_id, request)) return *response;
  }
  if (request.method == "DELETE") {
    if (auto response = route_by_id(routes.delete_by_id, request)) return *response;
  }
  return _error(404);
}

Response dispatch_request(const RouteTable& routes, const Request& request) {
  std::string token = request.cookies.get("_csrf", "");
  if (token.empty()) token = new_csrf_token();
  _set_request_token(token);

  Response response = _dispatch_inner(routes, request);

  response.headers.set("Set-Cookie", "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/");
  response.headers.set("X-Frame-Options", "DENY");
  response.headers.set("X-Content-Type-Options", "nosniff");
  // A handler may answer under a policy of its own (the reading view's is stricter). The
  // gateway's policy is sent beside it in any case and a browser enforces both, so a handler's
  // policy never allows more than the gateway's does.
  if (response.content_type.rfind("text/html", 0) == 0 && !response.headers.contains("Content-Security-Policy")) {
    response.headers.set("Content-Security-Policy", DISPATCH_CSP);
  }
  return response;
}

}  // namespace murelin::handlers
