// Friends' answers to a search: asking them (through the kept asks), the search page's part and
// the /friends page.
#include "pages/friend_results.h"

#include <map>
#include <utility>

#include "base/mutex.h"
#include "base/percent.h"
#include "base/utf8.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "pages/page_text.h"
#include "pages/shared_search.h"
#include "pages/testing.h"
#include "store/db.h"
#include "store/subscription_store.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Process-wide state behind ask_friends, set_friend_asker and forget_friend_asks. One lock guards
// both members, and it is held only for short map and pointer work, not during database access.
struct KeptAsks {
  Mutex lock;
  // Empty until set_friend_asker gives one; while empty, ask_friends falls back to
  // ask_through_mesh.
  friends::Asker asker GUARDED_BY(lock);
  // Keyed by the exact search text, so "Cat" and "cat" are separate asks.
  std::map<std::string, std::shared_ptr<friends::FriendAsk>> by_query GUARDED_BY(lock);
};

// Built on first use, which the language makes safe between threads, and destroyed at process exit
// along with the asks it still holds.
KeptAsks& kept() {
  static KeptAsks asks;
  return asks;
}

Value ask_through_mesh(const friends::Friend& peer, const std::string& q, const rns_client::SleepFunction& sleep) {
  // The node's identity goes with the search, so that the friend counts this node's searches
  // toward one limit whichever link they come on.
  return rns_client::fetch_remote_search(app::mesh_stack(), peer.dest_hash, q, static_cast<int>(MAX_SHARED_RESULTS),
                                         sleep, app::node_identity());
}

// Given to each FriendAsk as its refusal callback. It opens its own connection because ask_friends
// has returned its one by then, and the change needs the commit to last.
void remember_refusal(const friends::Friend& peer) {
  auto conn = db::get_db();
  db::set_search_allowed(*conn, peer.id, false);
  conn->commit();
}

// A friend without a name is shown by its hash. The result is raw text, so callers escape it.
std::string friend_name(const friends::Friend& peer) { return peer.name.empty() ? peer.dest_hash : peer.name; }

// Runs alternate between plain and matched text, starting with plain: {"a ", "cat", " sat"} marks
// only "cat" at index 1. A passage that opens with a match therefore needs an empty first run.
// Each run is escaped separately so that the mark tags stay markup.
std::string runs_html(const std::vector<std::string>& runs) {
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    out += i % 2 ? "<mark>" + esc(runs[i]) + "</mark>" : esc(runs[i]);
  }
  return out;
}

std::string hits_html(const friends::FriendAnswer& answer) {
  std::string items;
  for (const friends::FriendHit& hit : answer.hits) {
    const std::string link = esc(hit.url);
    // The page's own address contains the search text; noreferrer keeps the browser from sending
    // it to the linked site.
    items += "<li><a href=\"" + link + "\" rel=\"noreferrer noopener\">" + esc(hit.title) + "</a> <small>(" + link +
             ")</small>";
    if (!hit.passage.empty()) items += "<div class=\"snippet\">" + runs_html(hit.passage) + "</div>";
    items += "</li>";
  }
  return "<details class=\"friend\" open><summary>from " + esc(friend_name(answer.peer)) + " (" +
         std::to_string(answer.hits.size()) + ")</summary><ul>" + items + "</ul></details>";
}

// Percent-encoding comes first so that "&" or a space stays inside the q value; esc then fits the
// result into an HTML attribute.
std::string friends_link(const std::string& q) { return "/friends?q=" + esc(percent_encode(q)); }

// The line about friends without results to show: "" when every friend answered.
std::string status_line(const std::vector<friends::FriendAnswer>& answers, const std::string& q, bool later_link) {
  std::vector<std::string> waiting, refused, busy, failed;
  for (const friends::FriendAnswer& answer : answers) {
    const std::string name = esc(friend_name(answer.peer));
    switch (answer.state) {
      case friends::AskState::waiting: waiting.push_back(name); break;
      case friends::AskState::refused: refused.push_back(name); break;
      case friends::AskState::busy: busy.push_back(name); break;
      case friends::AskState::failed: failed.push_back(name); break;
      // Nothing is said of a friend that answered, even with no hits.
      case friends::AskState::answered: break;
    }
  }
  // The names were escaped when sorted into the lists, so they are joined as they are.
  auto names = [](const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out;
  };
  std::vector<std::string> parts;
  if (!waiting.empty()) {
    std::string part = "still asking " + names(waiting);
    if (later_link) part += " (<a href=\"" + friends_link(q) + "\">their answers</a>)";
    parts.push_back(part);
  }
  if (!busy.empty()) parts.push_back("too busy to answer now: " + names(busy));
  if (!refused.empty()) parts.push_back("not sharing search: " + names(refused));
  if (!failed.empty()) parts.push_back("did not answer: " + names(failed));
  if (parts.empty()) return "";
  std::string line;
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? " \u00b7 " : "") + parts[i];
  return "<p class=\"friends-status\">Friends: " + line + "</p>";
}

}  // namespace

// Affects only asks begun later; a kept ask continues with the asker it was built with.
void set_friend_asker(friends::Asker asker) {
  KeptAsks& asks = kept();
  MutexLock lock(asks.lock);
  asks.asker = std::move(asker);
}

std::shared_ptr<friends::FriendAsk> ask_friends(const std::string& q) {
  KeptAsks& asks = kept();
  // Declared before both locks, so it is destroyed after they are released: dropping the last
  // reference to an ask ends it, and that must not hold up other searches.
  std::vector<std::shared_ptr<friends::FriendAsk>> expired;  // let go of outside the lock
  friends::Asker asker;
  {
    MutexLock lock(asks.lock);
    const auto now = friends::FriendAsk::Clock::now();
    // Sweeps the whole map on each call, so old searches do not pile up. Age runs from the ask's
    // start, and reuse does not extend it.
    for (auto it = asks.by_query.begin(); it != asks.by_query.end();) {
      if (now - it->second->started() < FRIEND_ASK_KEPT) {
        ++it;
      } else {
        expired.push_back(std::move(it->second));
        it = asks.by_query.erase(it);
      }
    }
    if (auto found = asks.by_query.find(q); found != asks.by_query.end()) return found->second;
    asker = asks.asker;
  }
  // The mesh is required only when no asker was set, so a set asker works without one.
  if (!asker) {
    if (!app::mesh_stack()) return nullptr;
    asker = ask_through_mesh;
  }
  std::vector<friends::Friend> peers;
  {
    auto conn = db::get_db();
    for (db::Subscription& subscription : db::list_searchable_subscriptions(*conn)) {
      peers.push_back({subscription.id, std::move(subscription.dest_hash), std::move(subscription.name)});
    }
  }
  // Nothing is kept here, so the next call reads the subscriptions afresh.
  if (peers.empty()) return nullptr;
  auto ask = std::make_shared<friends::FriendAsk>(q, std::move(peers), std::move(asker), remember_refusal);
  MutexLock lock(asks.lock);
  asks.by_query[q] = ask;
  return ask;
}

void forget_friend_asks() {
  KeptAsks& asks = kept();
  // Swapped out under the lock and destroyed after it. An ask that a request still holds lives on
  // until that request lets go.
  std::map<std::string, std::shared_ptr<friends::FriendAsk>> dropped;
  {
    MutexLock lock(asks.lock);
    dropped.swap(asks.by_query);
  }
}

std::string friend_results_section(const std::vector<friends::FriendAnswer>& answers, const std::string& q,
                                   bool later_link) {
  std::string out;
  for (const friends::FriendAnswer& answer : answers) {
    if (answer.state == friends::AskState::answered && !answer.hits.empty()) out += hits_html(answer);
  }
  return out + status_line(answers, q, later_link);
}

Response handle_friends(const FormFields& query) {
  const std::string q = strip_text(query.first("q"));
  std::string body = "<h1>friends' answers</h1><form method=\"get\" action=\"/friends\"><input name=\"q\" value=\"" +
                     esc(q) + "\" placeholder=\"ask your friends\" size=\"40\"> <button type=\"submit\">ask</button></form>";
  if (q.empty()) return _respond(body);
  // Counts characters rather than bytes: "é" is one, though it takes two bytes in UTF-8.
  if (count_code_points(q) > MAX_SHARED_QUERY) {
    return _respond(body + "<p>Friends are asked at most " + std::to_string(MAX_SHARED_QUERY) + " characters.</p>");
  }
  const std::shared_ptr<friends::FriendAsk> ask = ask_friends(q);
  if (!ask) return _respond(body + "<p>No friend shares search with you.</p>");
  // The deadline counts from the ask's start, not from this request: opened 20 s after the search,
  // the page waits at most 45 s more.
  const std::vector<friends::FriendAnswer> answers = ask->wait_until(ask->started() + FRIENDS_PAGE_WAIT);
  // No later link, since it would point to this very page.
  std::string results = friend_results_section(answers, q, false);
  bool any_hits = false;
  for (const friends::FriendAnswer& answer : answers) any_hits = any_hits || !answer.hits.empty();
  if (!any_hits) results = "<p>No results from your friends.</p>" + results;
  return _respond(body + results + "<p><a href=\"/?q=" + esc(percent_encode(q)) + "\">back to your results</a></p>");
}

}  // namespace murelin::handlers
