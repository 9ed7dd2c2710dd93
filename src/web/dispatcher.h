// The one entry for every request, from the browser (through the gateway) and from mesh peers
// (through the mesh request handler): CSRF token, routing, security headers. The dispatcher owns
// the mechanics only; the routes and what they do come from the table its caller passes in
// (the pages' table, pages/routes.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "web/messages.h"

namespace murelin::handlers {

// A path answered as a whole.
struct ExactRoute {
  std::string_view path;
  std::function<Response(const Request&)> handler;
};

// A prefix followed by a decimal id (digits with an optional sign, within 64 bits); anything
// else after the prefix is a 400.
struct IdRoute {
  std::string_view prefix;
  std::function<Response(std::int64_t, const Request&)> handler;
};

// A prefix followed by a percent-encoded name; an empty name is a 400.
struct NameRoute {
  std::string_view prefix;
  std::function<Response(const std::string&, const Request&)> handler;
};

// The routes of each method, tried in this order: exact paths, then name prefixes, then id
// prefixes. No exact path may start with a prefix of the same method, so the order never
// changes which route answers. Every POST passes the CSRF check before any route is tried.
struct RouteTable {
  std::vector<ExactRoute> get_exact;
  std::vector<NameRoute> get_by_name;
  std::vector<IdRoute> get_by_id;
  std::vector<ExactRoute> post_exact;
  std::vector<IdRoute> post_by_id;
};

// Sets the request token for this thread (the "_csrf" cookie when non-empty, else a new one),
// routes the request through routes and adds "Set-Cookie", "X-Frame-Options",
// "X-Content-Type-Options" and, for HTML, "Content-Security-Policy" to the response headers
// (an HTML answer whose handler set a policy keeps that one instead).
// Failures of handlers pass out unchanged, without headers. Safe to call from several threads
// at once (the table is only read).
Response dispatch_request(const RouteTable& routes, const Request& request);

// The routing alone: the CSRF check of every POST, 400 for a malformed id or an empty name,
// 404 for everything else.
Response _dispatch_inner(const RouteTable& routes, const Request& request);

}  // namespace murelin::handlers
