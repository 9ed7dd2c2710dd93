// Requesting a URL as page fetching does: each target, the first and every redirect target, is
// checked by the private-network guard before a request is sent to it, redirects are followed
// by hand up to a bound, and the whole run shares one time limit. Page fetching (fetch.h) and the
// link check (link_check.h) judge the response it ends with, each in its own way.
#pragma once

#include <chrono>
#include <string>

#include "store/address_guard.h"
#include "store/http_client.h"

namespace murelin::db {

// The most redirects followed; a sixth redirect response is the response the run ends with.
inline constexpr int MAX_REDIRECTS = 5;
// The longest one run may take, redirects and name lookups included: a page that trickles its
// bytes, or a chain of redirects that each do, ends within about a minute rather than holding
// its caller.
inline constexpr std::chrono::milliseconds FETCH_TIME_LIMIT{60000};

// The response a run ended with and where it came from.
struct FinalResponse {
  std::string url;  // the last target requested (the URL given when no redirect was followed)
  HttpResponse response;
  int redirects = 0;  // redirects followed
};

// True for a redirect status (301, 302, 303, 307, 308) with a Location header.
bool is_redirect(const HttpResponse& response);

// GETs url (canonical) and follows up to MAX_REDIRECTS redirects, each Location resolved against
// the URL it came from; an empty Location ends the run at that response. Throws ValueError (see
// check_url_target) for a target that must not or cannot be fetched, and std::runtime_error for
// failures of a transfer (see http_get), among them a run not finished within time_limit, name
// lookups included ("Fetch failed: Timeout was reached"; a name lookup that ran out, as
// NoAnswerError). Thread-safe; blocks about time_limit at
// most. Each name lookup runs on a thread of its own with a copy of resolver, which may outlive
// the call when the lookup overruns the limit.
FinalResponse get_following_redirects(const std::string& url, const Resolver& resolver = system_resolve,
                                      std::chrono::milliseconds time_limit = FETCH_TIME_LIMIT);

}  // namespace murelin::db
