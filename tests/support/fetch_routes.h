// The scripted pages of the fetch tests, installed on a PageServer: a shop page with links and
// metadata, redirect chains and loops, refusals and challenge pages, gzip and Latin-1 bodies,
// bodies past the fetcher's 20 MiB cap (sent whole, streamed without a length, or announced up
// front), answers that trickle in one byte a second, and pages whose description has a chosen
// length. Each path and what it answers is listed in fetch_routes.cpp.
#pragma once

#include "support/page_server.h"

namespace murelin::testing {

void add_fetch_routes(PageServer& server);

}  // namespace murelin::testing
