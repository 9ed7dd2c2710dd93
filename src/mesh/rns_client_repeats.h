// One request on a link, carried through lost packets: the request is sent again when the start
// of its answer is slow to come, and the link is opened anew when it went stale under the wait.
//
// The peer's answer is either one packet or a resource whose advertisement comes first; while
// neither has come, after Link::request_repeat_interval() (a few round trips of the link, never
// less than its own minimum) the very same request packet is sent again, so the peer sees the
// same request id: a peer that got the first copy drops or ignores the repeat, one that did not
// answers it. Whatever answer arrives first concludes the receipt; later copies find no pending
// request and are dropped by the stack. A link that goes stale or closed, or whose path the peer
// moved with a new announce, before any answer began, is replaced by a new one (through the
// caller's opener) and the request is sent on it. Every send counts as a try; there are at most
// REQUEST_TRIES. Nothing here changes a byte on the wire.
//
// Every wait counts its sleeps rather than reading the clock, as the rest of the client does.
// Not thread-safe per call; distinct calls may run on distinct threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/value.h"
#include "mesh/rns/link.h"

namespace murelin::rns_client {

// Sends of one request in all: the first and at most two repeats or re-sends on a new link.
inline constexpr int REQUEST_TRIES = 3;
// Seconds between two checks of the receipt.
inline constexpr double REQUEST_POLL = 0.5;

// Sleeps for the given number of seconds (the real one, or a test's stand-in).
using SleepFunction = std::function<void(double seconds)>;

// Opens a new link to the same peer within seconds_left of sleeps (made through sleep), or
// returns null (or a link that is not ACTIVE) when none came up.
using LinkOpener = std::function<std::shared_ptr<rns::Link>(double seconds_left, const SleepFunction& sleep)>;

struct RepeatedRequest {
  // The receipt of the last send: READY, FAILED, or still under way when the wait ran out.
  std::shared_ptr<rns::RequestReceipt> receipt;
  int tries = 0;  // sends made, 1 to REQUEST_TRIES
};

// Sends payload to path on link and waits, checking every `poll` seconds, until the answer
// is READY, the request failed for good, or timeout seconds of sleeps were spent (re-opening a
// link included). link is replaced by the new link when one was opened; the replaced one is torn
// down. reopen may be empty: the request then stays on the first link. Never throws on its own.
RepeatedRequest request_with_repeats(std::shared_ptr<rns::Link>& link, const std::string& path, const Value& payload,
                                     double timeout, const SleepFunction& sleep, const LinkOpener& reopen,
                                     double poll = REQUEST_POLL);

}  // namespace murelin::rns_client
