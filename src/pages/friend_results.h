// Friends' answers on the search page and on their own page (GET /friends?q=).
//
// A search asks every subscription whose peer may be searched (db::list_searchable_subscriptions)
// at once, on threads of its own, through the mesh client (rns_client::fetch_remote_search);
// the search page shows what came within FRIEND_WAIT and one line about the friends that did not
// answer (still asking, refused, busy, unreachable), with a link to /friends?q=, which waits for
// the rest as long as the mesh client does and says which friends did not answer. A friend that
// answers 403 is remembered as refusing (db::set_search_allowed) and not asked again until a
// sync says it shares search.
//
// The asks of recent searches are kept for FRIEND_ASK_KEPT, keyed by the search text, so that
// /friends?q= shows the answers to the very asks the search page began instead of asking anew.
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mesh/friend_search.h"
#include "web/messages.h"

namespace murelin::handlers {

// The longest the search page waits for friends' answers, from the start of the asks.
inline constexpr std::chrono::milliseconds FRIEND_WAIT{1500};
// The longest /friends waits: the mesh client's own limits (15 s for a path, 15 s for the link,
// 30 s for the answer) and a margin.
inline constexpr std::chrono::seconds FRIENDS_PAGE_WAIT{65};
// How long the asks of a search stay available to /friends.
inline constexpr std::chrono::seconds FRIEND_ASK_KEPT{120};

// The ask for q begun within FRIEND_ASK_KEPT, or a new one of the searchable subscriptions;
// nullptr when the mesh is not running or no subscription may be searched.
std::shared_ptr<friends::FriendAsk> ask_friends(const std::string& q);

// The friends' part of the search page for the answers so far: a section per friend that
// answered with results ("from <name> (n)": title, URL and passage of each), then one line
// about the friends that have not answered, or will not ("" when there is nothing to say).
// With later_link, the line links /friends?q= for the answers still to come.
std::string friend_results_section(const std::vector<friends::FriendAnswer>& answers, const std::string& q,
                                   bool later_link);

// GET /friends?q=: the answers of every searchable friend to q, waiting for them up to
// FRIENDS_PAGE_WAIT, and a line naming the friends that did not answer.
Response handle_friends(const FormFields& query);

// Cancels and forgets every kept ask (tests; the process's end does it too).
void forget_friend_asks();

}  // namespace murelin::handlers
