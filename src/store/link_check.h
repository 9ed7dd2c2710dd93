// The link check of one saved page: its URL requested again as page fetching requests it (the
// private-network guard on every target, redirects followed by hand, one time limit), and the
// answer judged as one of five link states. Nothing is stored here (link_health_store.h keeps
// the results).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "store/address_guard.h"
#include "store/follow_redirects.h"

namespace murelin::db {

enum class LinkState {
  Ok,       // the page answers at its own canonical URL
  Moved,    // the redirects end, answering, at another canonical URL
  Gone,     // 404 or 410, a host name that no longer resolves, or a refused connection
  Blocked,  // the site refuses an automated client (fetch.h: BlockedSiteError's answers)
  Failed,   // anything else: another error status, a time-out, a TLS failure, a refused target
};
inline constexpr std::size_t LINK_STATES = 5;

// Whether a check's request reached a server: what tells a machine that is offline (no check
// reaches one) from a site that is gone (others do).
enum class LinkReach {
  Answered,  // a server answered: a response of any status, or a refused or failed connection
  Silent,    // nothing answered: the name did not resolve, or no connection was made in time
  NotSent,   // nothing was sent: the guard refused the target, or the URL cannot be requested
};

// "ok", "moved", "gone", "blocked", "failed": the names stored and used in page addresses.
std::string_view link_state_name(LinkState state);
// The state of a name, nullopt for any other text.
std::optional<LinkState> link_state_from_name(std::string_view name);

struct LinkCheck {
  LinkState state = LinkState::Ok;
  std::string final_url;  // Moved: the canonical URL the page now answers at; else empty
  std::string detail;     // why, for every state but Ok and Moved (a failure's text or a status)
  LinkReach reach = LinkReach::Answered;  // not stored: the runner's sign of a network that is down
};

// Requests url (a saved page's canonical URL) and judges the answer it ends with:
// - a 404 or 410 is Gone; a 403 (first or after redirects), 429 or 503, or a markup page of
//   challenge wording (is_challenge_page), is Blocked; any other error status is Failed;
// - a redirect still unanswered after MAX_REDIRECTS is Failed ("Too many redirects");
// - any other answer is Ok when the URL it came from has url's canonical form, else Moved with
//   that canonical form (the URL as reached when it has none);
// - a target the guard refuses is Failed with the guard's text, except a host name that does
//   not resolve (Gone); a refused connection is Gone; every other failure of the transfer is
//   Failed with its text.
// reach is Silent for a name that does not resolve and for a transfer that made no connection
// (NoAnswerError), NotSent for any other refusal of the guard, else Answered. (A redirect that
// answered before a silent target counts as silent too: the reach is that of the last request.)
// Never throws (std::bad_alloc aside). Thread-safe; blocks about time_limit at most.
LinkCheck check_link(const std::string& url, const Resolver& resolver = system_resolve,
                     std::chrono::milliseconds time_limit = FETCH_TIME_LIMIT);

}  // namespace murelin::db
