// The site-list client: fetches a peer's shared site list over Reticulum, by the peer's
// destination hash.
//
// Each call finds a path to the peer (asking the network when none is known), opens a link to
// its "murelin"/"server" destination, sends a request map for GET /api/sites to "/murelin" and
// waits for the answer. Every wait counts its sleeps rather than reading the clock: a path is
// awaited for 30 sleeps of 0.5 s, a link for 60 sleeps of 0.25 s, the response for 60 sleeps of
// 0.5 s. Within the first two the stack repeats unanswered path requests and unproved link
// requests on its own (Transport::request_path, Link::link_try_interval). While no answer has begun, the request is sent again (the same packet) after a few
// round trips of the link, and a link that went stale is opened anew, up to REQUEST_TRIES sends
// within the same 30 s (rns_client_repeats.h). A link that became active is torn down when the
// call ends, on every path. Nothing survives from one call to the next.
//
// Thread safety: calls may run on any thread; they hold no lock while they sleep.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns_client_repeats.h"

namespace murelin::rns_client {

inline constexpr const char* APP_NAME = "murelin";
inline constexpr const char* REQUEST_PATH = "/murelin";
// Seconds the stack gives the request, and the longest wait for its receipt.
inline constexpr int REQUEST_TIMEOUT = 30;

// The request map sent to the peer: GET /api/sites with the query field "since" when since is
// not empty (an empty query otherwise), an empty body and an empty gateway_host.
Value site_list_request(const std::string& since);

// The peer's site list: the JSON value decoded from the body of its answer (normally an object
// with "name", "sites" and, for a full list, "all_urls"; callers check its shape). Uses stack
// (normally the process's running stack, app::mesh_stack()) and real sleeps.
//
// Throws:
//  - murelin::ValueError when dest_hash_hex is not hexadecimal (before any mesh activity);
//  - murelin::ConnectionError "Could not find path to <hash>", "Could not recall identity for
//    <hash>", "Could not establish link to <hash>", "Remote returned status <status>", "Request
//    failed or timed out", or "Invalid response from remote" for an answer that is not a
//    response map with an integer status and a text body; also when stack is null;
//    "Site list from remote is too large" for a body beyond the bounds of rns_client_limits.h
//    (an answer larger than the stack's resource limit never arrives: "Request failed or timed
//    out");
//  - murelin::PermissionDenied "That instance has sharing disabled." when the peer answers 403;
//  - murelin::JsonError when the body is not valid JSON.
// The hash appears in the texts as the caller passed it. A failure is also told on standard
// output, in one line with its reason; for a path that was not found, a link that was not
// established and a request that failed or timed out, the line names the stack's reason and
// the number of tries (path requests, link requests, request sends).
Value fetch_remote_sites(const std::shared_ptr<rns::Reticulum>& stack, const std::string& dest_hash_hex,
                         const std::string& since = "");

// The same with an explicit stack and sleep (tests use them to avoid minute-long waits).
Value fetch_remote_sites(rns::Reticulum& stack, const std::string& dest_hash_hex, const std::string& since,
                         const SleepFunction& sleep);

// The request map of a search sent to a peer: GET /api/search with the query fields "q" and
// "limit", an empty body and an empty gateway_host.
Value search_request(const std::string& q, int limit);

// The text of the failure when a peer answers a search with 403.
inline constexpr const char* SEARCH_REFUSED = "That instance does not share search.";

// A peer's answer to a search for q (at most limit results): the JSON value decoded from the
// body of its answer (normally {"results": [...]}, pages/shared_search.h; callers check its
// shape). Finds the path, opens the link, repeats and waits within the same limits as
// fetch_remote_sites does, but checking ten times as often (every 0.05 s for a path, 0.025 s
// for the link, 0.05 s for the answer), since a page waits for it; it sleeps through sleep, which may throw to give up early (the failure passes out, the link is
// torn down). With identify, the link reveals that identity to the peer before the request, so
// that the peer counts this node's searches as one asker's whatever link they come on. Throws as
// fetch_remote_sites does, with SEARCH_REFUSED as the permission-denied
// text; a peer that is over its limits answers 429: "Remote returned status 429".
Value fetch_remote_search(const std::shared_ptr<rns::Reticulum>& stack, const std::string& dest_hash_hex,
                          const std::string& q, int limit, const SleepFunction& sleep,
                          const std::optional<rns::Identity>& identify = std::nullopt);

}  // namespace murelin::rns_client
