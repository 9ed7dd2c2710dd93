// Sharing and subscriptions: what the sharing API, the subscription pages and the
// synchronisation share — the size limits and the careful reading of a peer's site list.
//
// A peer's answer is untrusted: any member may be missing or of any type, and lists may be
// long. The readers here never throw for its shape; they report what is unusable so that the
// callers can skip it or show their message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"
#include "store/sqlite.h"

namespace murelin::handlers {

// The most saved sites (and urls) one answer of the sharing API lists.
inline constexpr std::int64_t MAX_API_SITES = 5000;
// The most local urls and remote entries the browse page reads, and the most local urls that
// "import all new" compares against.
inline constexpr std::int64_t MAX_BROWSE = 5000;

// One site of a peer's list, as it is used here.
struct PeerSite {
  std::string url;
  std::optional<std::string> title;  // nullopt: the peer sent null (a page without title)
  std::string note;                  // "" when missing or null
  std::vector<std::string> tags;     // empty when missing
};

// The site object read from a peer, or nullopt when it is not an object, lacks "url" or
// "title", or holds a member of an unexpected type ("url" not text; "title" neither text nor
// null; "note" neither text nor null; "tags" not a list of texts).
std::optional<PeerSite> _read_peer_site(const Value& site);

// The answer's list under key, or nullptr when the answer is not an object or the member is
// missing or not a list.
const List* _peer_list(const Value& answer, const char* key);

// The answer's "name" when it is text; nullopt when missing or of another type.
std::optional<std::string> _peer_name(const Value& answer);

// Whether the answer says the peer lets subscribers search its pages ("search": true).
bool _peer_shares_search(const Value& answer);

// Stores a peer's answer as the remote entries of subscription sub_id on db, in one
// transaction: when all_urls is given, deletes the entries whose url it does not list; then
// inserts or refreshes one entry per usable site with an http or https url (at most
// MAX_API_SITES sites are read; unusable ones are skipped); then sets last_sync to the local
// time and name to remote_name; when shares_search, lets the subscription be searched again
// (a peer that refused a search before says it shares now); commits. Afterwards, when the setting semantic_search counts as
// on, stores each written entry's vector, ignoring failures. Returns the number of sites
// written. A database failure rolls everything back and passes out.
std::int64_t _store_site_list(db::Connection& db, std::int64_t sub_id, const List* sites, const List* all_urls,
                              const std::string& remote_name, bool shares_search = false);

}  // namespace murelin::handlers
