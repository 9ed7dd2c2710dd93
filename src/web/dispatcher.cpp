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

thread_local std::int64_t request_session_id = 0;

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

bool is_api_path(const Request& request) { return request.path.rfind(API_PREFIX, 0) == 0; }

// A refusal of the routing: JSON under the API, whose clients read {"error": ...}, else the
// error page.
Response routing_error(const Request& request, int status, const std::string& message) {
  if (is_api_path(request)) return _json_response(Map{{"error", message}}, status);
  return _error(status);
}

// The answer to a token on a route of the account: nothing runs.
Response account_refusal(std::string_view action) {
  return _json_response(Map{{"error", "An API token cannot " + std::string(action) +
                                          ": that needs you signed in, or Murelin's page on its own computer."}},
                        403);
}

// Runs a matched route's handler, unless a token presents itself on a route of the account.
template <class Route, class Call>
Response run_route(const Route& route, const std::optional<TokenGrant>& grant, Call call) {
  if (grant && !route.account_action.empty()) return account_refusal(route.account_action);
  return call();
}

// Tries the prefix routes in order. Returns nullopt when no prefix matches.
std::optional<Response> route_by_id(const std::vector<IdRoute>& routes, const Request& request,
                                    const std::optional<TokenGrant>& grant) {
  for (const auto& route : routes) {
    if (request.path.rfind(route.prefix, 0) == 0) {
      const std::string_view rest = std::string_view(request.path).substr(route.prefix.size());
      auto id = extract_id(rest);
      if (!id) {
        return routing_error(request, 400,
                             "\"" + std::string(rest) + "\" is not an id: ids are whole numbers, such as 42.");
      }
      return run_route(route, grant, [&] { return route.handler(*id, request); });
    }
  }
  return std::nullopt;
}

// Tries the name routes in order. Returns nullopt when no prefix matches.
std::optional<Response> route_by_name(const std::vector<NameRoute>& routes, const Request& request,
                                      const std::optional<TokenGrant>& grant) {
  for (const auto& route : routes) {
    if (request.path.rfind(route.prefix, 0) == 0) {
      std::string name = percent_decode(std::string_view(request.path).substr(route.prefix.size()), false);
      if (name.empty()) return routing_error(request, 400, "The name is missing.");
      return run_route(route, grant, [&] { return route.handler(name, request); });
    }
  }
  return std::nullopt;
}

std::optional<Response> route_exact(const std::vector<ExactRoute>& routes, const Request& request,
                                    const std::optional<TokenGrant>& grant) {
  for (const auto& route : routes) {
    if (request.path == route.path) return run_route(route, grant, [&] { return route.handler(request); });
  }
  return std::nullopt;
}

bool starts_with(const std::string& path, std::string_view prefix) { return path.rfind(prefix, 0) == 0; }

// The account_action of the route that would answer the request (whatever its id or name), or
// "" for a library route or none.
std::string_view account_action_of(const RouteTable& routes, const Request& request) {
  auto exact = [&](const std::vector<ExactRoute>& list) -> std::optional<std::string_view> {
    for (const auto& route : list) {
      if (request.path == route.path) return route.account_action;
    }
    return std::nullopt;
  };
  auto prefixed = [&](const auto& list) -> std::optional<std::string_view> {
    for (const auto& route : list) {
      if (starts_with(request.path, route.prefix)) return route.account_action;
    }
    return std::nullopt;
  };
  std::optional<std::string_view> found;
  if (request.method == "GET") {
    found = exact(routes.get_exact);
    if (!found) found = prefixed(routes.get_by_name);
    if (!found) found = prefixed(routes.get_by_id);
  } else if (request.method == "POST") {
    found = exact(routes.post_exact);
    if (!found) found = prefixed(routes.post_by_id);
  } else if (request.method == "PATCH") {
    found = prefixed(routes.patch_by_id);
  } else if (request.method == "DELETE") {
    found = prefixed(routes.delete_by_id);
  }
  return found.value_or(std::string_view());
}

Response not_found(const Request& request) {
  return routing_error(request, 404, "No such API route: " + request.method + " " + request.path);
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
    // A route of the account is refused as such to any token, so that the answer names what a
    // token cannot do there rather than only that this one may not write.
    if (const std::string_view action = account_action_of(routes, request); !action.empty()) {
      return account_refusal(action);
    }
    if (grant->read_only && request.method != "GET") {
      return _json_response(Map{{"error", "This API token may only search and read."}}, 403);
    }
  }
  if (request.method == "GET") {
    if (auto response = route_exact(routes.get_exact, request, grant)) return *response;
    if (auto response = route_by_name(routes.get_by_name, request, grant)) return *response;
    if (auto response = route_by_id(routes.get_by_id, request, grant)) return *response;
    return not_found(request);
  }
  const bool changes_api = is_api_path(request) &&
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
    if (auto response = route_exact(routes.post_exact, request, grant)) return *response;
    if (auto response = route_by_id(routes.post_by_id, request, grant)) return *response;
  }
  if (request.method == "PATCH") {
    if (auto response = route_by_id(routes.patch_by_id, request, grant)) return *response;
  }
  if (request.method == "DELETE") {
    if (auto response = route_by_id(routes.delete_by_id, request, grant)) return *response;
  }
  return not_found(request);
}

Response dispatch_request(const RouteTable& routes, const Request& request) {
  std::string token = request.cookies.get("_csrf", "");
  if (token.empty()) token = new_csrf_token();
  _set_request_token(token);
  request_session_id = request.session_id;

  Response response = _dispatch_inner(routes, request);

  // On the network listener the cookie must never travel over plain HTTP, where anyone on the
  // way could read it or plant one of their own.
  response.headers.set("Set-Cookie", "_csrf=" + token + "; SameSite=Strict; HttpOnly; Path=/" +
                                         (request.from_network ? "; Secure" : ""));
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

std::int64_t _request_session_id() { return request_session_id; }

}  // namespace murelin::handlers
