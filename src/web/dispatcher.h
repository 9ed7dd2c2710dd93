// The one entry for every request, from the browser (through the gateway) and from mesh peers
// (through the mesh request handler): CSRF token, routing, security headers.
#pragma once

#include "web/messages.h"

namespace murelin::handlers {

// Sets the request token for this thread (the "_csrf" cookie when non-empty, else a new one),
// routes the request and adds "Set-Cookie", "X-Frame-Options", "X-Content-Type-Options" and,
// for HTML, "Content-Security-Policy" to the response headers. Failures of handlers pass out
// unchanged, without headers. Safe to call from several threads at once.
Response dispatch_request(const Request& request);

// The routing alone: GET and POST route tables, the CSRF check of every POST, 400 for a
// malformed id or an empty tag name, 404 for everything else.
Response _dispatch_inner(const Request& request);

}  // namespace murelin::handlers
