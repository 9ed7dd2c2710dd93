// The program's route table: every page and action by method and path, handed to the
// dispatcher (web/dispatcher.h), which adds the CSRF check and the security headers.
#pragma once

#include "web/dispatcher.h"
#include "web/messages.h"

namespace murelin::handlers {

// The table, built once on first use and read-only afterwards (safe from any thread).
const RouteTable& page_routes();

// dispatch_request(page_routes(), request): the entry of the gateway and the mesh node.
Response dispatch_page_request(const Request& request);

}  // namespace murelin::handlers
