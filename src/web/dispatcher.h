// The one entry for every request, from the browser (through the gateway) and from mesh peers
// (through the mesh request handler): CSRF token, routing, security headers. The dispatcher owns
// the mechanics only; the routes and what they do come from the table its caller passes in
// (the pages' table, pages/routes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/messages.h"

namespace murelin::handlers {

// Every route is either the library's (search, read, pages, tags, imports, subscriptions),
// which an API token may reach, or the account's, which only the user in person may: a signed-in
// browser on the network address, or this computer's own page with its CSRF token. A route of
// the account names what it does in `account_action` ("make API tokens"), which the refusal of
// a token quotes; a library route leaves it empty. A token that could reach the account could
// mint another token before it is revoked, or plant script in the template, so revoking a
// leaked token would not end the access.

// A path answered as a whole.
struct ExactRoute {
  std::string_view path;
  std::function<Response(const Request&)> handler;
  std::string_view account_action = {};
};

// A prefix followed by a decimal id (digits with an optional sign, within 64 bits); anything
// else after the prefix is a 400.
struct IdRoute {
  std::string_view prefix;
  std::function<Response(std::int64_t, const Request&)> handler;
  std::string_view account_action = {};
};

// A prefix followed by a percent-encoded name; an empty name is a 400.
struct NameRoute {
  std::string_view prefix;
  std::function<Response(const std::string&, const Request&)> handler;
  std::string_view account_action = {};
};

// What a valid API token presented as "Authorization: Bearer TOKEN" allows.
struct TokenGrant {
  bool read_only = false;  // GET only
};

// The paths of the JSON API. A request there that changes something (any method but GET) needs
// an API token, whatever its cookies say: a page on any site could otherwise post JSON to it.
inline constexpr std::string_view API_PREFIX = "/api/";

// The routes of each method, tried in this order: exact paths, then name prefixes, then id
// prefixes. No exact path may start with a prefix of the same method, so the order never
// changes which route answers. Every POST passes the CSRF check before any route is tried,
// except one that a valid API token authenticates.
struct RouteTable {
  std::vector<ExactRoute> get_exact;
  std::vector<NameRoute> get_by_name;
  std::vector<IdRoute> get_by_id;
  std::vector<ExactRoute> post_exact;
  std::vector<IdRoute> post_by_id;
  std::vector<IdRoute> patch_by_id;
  std::vector<IdRoute> delete_by_id;
  // Checks a presented API token (the text after "Bearer "): its grant, or nullopt when no live
  // token has that text. Unset: no token is valid.
  std::function<std::optional<TokenGrant>(std::string_view presented)> check_token;
};

// Sets the request token for this thread (the "_csrf" cookie when non-empty, else a new one),
// routes the request through routes and adds "Set-Cookie" (with "Secure" for a request that
// came in on the network listener, which speaks HTTPS only), "X-Frame-Options",
// "X-Content-Type-Options" and, for HTML, "Content-Security-Policy" to the response headers
// (an HTML answer whose handler set a policy keeps that one instead).
// Failures of handlers pass out unchanged, without headers. Safe to call from several threads
// at once (the table is only read).
Response dispatch_request(const RouteTable& routes, const Request& request);

// The session_id of the request the current thread is dispatching (0 for none, and on a thread
// that never dispatched one): kept like the CSRF token, per thread, replaced by each request.
std::int64_t _request_session_id();

// The routing alone: the API token check, the CSRF check of every POST that no token
// authenticates, 400 for a malformed id or an empty name, 404 for everything else.
//
// API tokens: a request whose Authorization header uses the Bearer scheme is answered 401
// (JSON) unless its token is valid, and 403 (JSON) when the token is read-only and the method is
// not GET. A request to API_PREFIX with any method but GET and no token is answered 401 (JSON).
// A valid token on a route with an account_action is answered 403 (JSON) naming that action,
// before its handler runs. PATCH and DELETE reach only their id routes.
//
// Under API_PREFIX every refusal is JSON, {"error": ...}: a malformed id 400, an unknown path
// or method 404.
Response _dispatch_inner(const RouteTable& routes, const Request& request);

}  // namespace murelin::handlers
