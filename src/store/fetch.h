// Fetching one web page behind the private-network guard, and extracting what the index
// stores from it.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/address_guard.h"
#include "store/challenge_page.h"
#include "store/extract.h"
#include "store/follow_redirects.h"

namespace murelin::db {

// The site refused an automated client: the response it ended with was a refusal status or a
// challenge page (see _is_blocked_response). The add page offers manual entry for exactly
// these. Not a ValueError: the target itself was allowed and reached, so callers that tell the
// user a URL is unusable (the ValueError answers) do not catch it.
class BlockedSiteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a response that is not a redirect refuses an automated client: status 403, 429
// (too many requests) or 503 (a shield's challenge answers so), or a page whose title or
// visible text is challenge wording (is_challenge_page). What a page merely loads or mentions,
// a shield's CDN or its name, does not count.
bool _is_blocked_response(std::string_view html, long status_code);

// Downloads url (canonical) and returns its title, body, links and description, and its
// readable copy (readable_copy.h).
//
// The requests are those of get_following_redirects (follow_redirects.h): every target, the
// first and each redirect target, is checked by the address guard before a request is sent to
// it, and the request goes only to the checked addresses. Up to
// MAX_REDIRECTS redirects (301, 302, 303, 307, 308 with a Location) are followed; a sixth
// redirect response is taken as the page.
//
// Redirects are followed whatever their body says; the response they lead to is judged.
// Its content type decides how it is read (content_kind): markup is extracted as HTML, a PDF
// document by extract_pdf, and anything else is refused.
//
// Throws ValueError for a target that must not or cannot be fetched (see check_url_target).
// Throws BlockedSiteError with "HTTP error 403" when a redirect led to a 403, and with "Site
// blocks automated access: {status}" for every other blocked response (_is_blocked_response).
// Throws std::runtime_error with "HTTP error {status}" for any other error status of the final
// response, with "Unsupported content type: {media type}" for a response that is neither
// markup nor PDF (nothing is extracted from it), with the failures of extract_pdf for a PDF
// document it cannot read, and for failures of the transfer (see http_get), among them a
// fetch not finished within time_limit, name lookups included ("Fetch failed: Timeout was
// reached"). Thread-safe;
// blocks about time_limit at most. Each name lookup runs on a thread of its own with a copy of
// resolver, which may outlive the call when the lookup overruns the limit. The resolver and the
// limit are replaceable for tests.
PageContent fetch_page(const std::string& url, const Resolver& resolver = system_resolve,
                       std::chrono::milliseconds time_limit = FETCH_TIME_LIMIT);

}  // namespace murelin::db
