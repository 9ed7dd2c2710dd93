// Friends' answers on the search page and on /friends: in time, late, refused, busy and down;
// a refusal remembered until a sync says the friend shares search again.
#include "pages/friend_results.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "base/errors.h"
#include "mesh/rns_client.h"
#include "pages/handlers.h"
#include "pages/sharing.h"
#include "pages/testing.h"
#include "store/db.h"
#include "store/subscription_store.h"
#include "support/temp_home.h"
#include "web/json.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;

// Checks how friends' answers reach the search page and the friends page, with a scripted asker in
// place of the network. The fixture saves five subscriptions and gives each name a fixed outcome,
// from a prompt answer to a refusal. handle_search shows what came in time; handle_friends with
// the same query joins the same ask and waits for the rest. Because an ask outlives the page that
// began it, forget_friend_asks is called where a fresh one is needed and in TearDown.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

FormFields query_of(const std::string& q) {
  FormFields query;
  query.append("q", q);
  return query;
}

class FriendResultsTest : public DatabaseTest {
 protected:
  void SetUp() override {
    db::set_setting("semantic_search", "0");
    auto conn = db::get_db();
    for (const char* name : {"Ana", "Bo", "Cy", "Di", "Ed"}) {
      // Pads each name with zeros to 32 characters, so every friend has a distinct hash of equal
      // length: "Ana" gets 29 zeros.
      db::save_subscription(*conn, std::string(name) + std::string(32 - std::string(name).size(), '0'), name);
    }
    conn->commit();
    set_friend_asker([this](const friends::Friend& peer, const std::string& q,
                            const rns_client::SleepFunction& sleep) -> Value {
      {
        // Held only for the insert. Kept through the whole call, it would make the other friends
        // wait out Bo's three seconds and come too late as well.
        std::lock_guard lock(mutex_);
        asked_.insert(peer.name);
      }
      if (peer.name == "Ana") {
        // The title carries markup to show that a friend's text is escaped. The passage comes in
        // pieces, and the middle one, the query itself, is what the page puts inside <mark>.
        return Map{{"results", List{Map{{"url", "https://ana.example/"},
                                        {"title", "<b>Ana's</b>"},
                                        {"passage", List{"a ", q, " garden"}}}}}};
      }
      if (peer.name == "Bo") {
        for (int i = 0; i < 6; ++i) sleep(0.5);  // three seconds: too late for the search page
        return Map{{"results", List{Map{{"url", "https://bo.example/"}, {"title", "Bo's"}}}}};
      }
      if (peer.name == "Cy") throw PermissionDenied(rns_client::SEARCH_REFUSED);
      if (peer.name == "Di") throw ConnectionError("Could not find path to " + peer.dest_hash);
      // Ed's failure has the same exception type as Di's; only the message differs, and from it
      // the page must tell "too busy" from "did not answer".
      throw ConnectionError("Remote returned status 429");
    });
  }
  // The asker captures this, so it must not stay installed once the fixture is destroyed.
  void TearDown() override {
    forget_friend_asks();
    set_friend_asker(nullptr);
  }
  std::set<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::vector<std::string> searchable() {
    auto conn = db::get_db();
    std::vector<std::string> names;
    for (const db::Subscription& subscription : db::list_searchable_subscriptions(*conn)) names.push_back(subscription.name);
    return names;
  }

  std::mutex mutex_;
  std::set<std::string> asked_;
};

TEST_F(FriendResultsTest, SearchPageShowsWhatCameInTimeAndSaysWhoDidNot) {
  const std::string page = handle_search(query_of("moss")).body;
  EXPECT_TRUE(contains(page,
                       "<details class=\"friend\" open><summary>from Ana (1)</summary><ul><li><a href=\"https://ana.example/\" "
                       "rel=\"noreferrer noopener\">&lt;b&gt;Ana&#x27;s&lt;/b&gt;</a> <small>(https://ana.example/)</small>"
                       "<div class=\"snippet\">a <mark>moss</mark> garden</div></li></ul></details>"))
      << page;
  EXPECT_TRUE(contains(page,
                       "<p class=\"friends-status\">Friends: still asking Bo (<a href=\"/friends?q=moss\">their "
                       "answers</a>) \u00b7 too busy to answer now: Ed \u00b7 not sharing search: Cy \u00b7 did not "
                       "answer: Di</p>"))
      << page;
  EXPECT_FALSE(contains(page, "bo.example"));

  // The friends page waits for the late answer of the same ask.
  const std::string later = handle_friends(query_of("moss")).body;
  EXPECT_TRUE(contains(later, "<summary>from Bo (1)</summary>")) << later;
  EXPECT_TRUE(contains(later, "<summary>from Ana (1)</summary>"));
  EXPECT_TRUE(contains(later, "Friends: too busy to answer now: Ed \u00b7 not sharing search: Cy \u00b7 did not answer: Di"));
  EXPECT_FALSE(contains(later, "still asking"));
}

TEST_F(FriendResultsTest, RefusalIsRememberedUntilASyncSaysOtherwise) {
  handle_search(query_of("moss"));
  // Only the refusal takes a friend off the list. Ed was busy and Di unreachable, but both may be
  // asked again.
  EXPECT_EQ(searchable(), (std::vector<std::string>{"Ed", "Di", "Bo", "Ana"}));
  // Drops the asks of the first search; Cy's refusal must survive this, since it is read from the
  // database.
  forget_friend_asks();
  {
    std::lock_guard lock(mutex_);
    asked_.clear();
  }
  handle_search(query_of("fern"));
  EXPECT_EQ(asked(), (std::set<std::string>{"Ana", "Bo", "Di", "Ed"}));

  // A sync whose answer does not say the friend shares search changes nothing; one that does
  // lets it be asked again.
  auto conn = db::get_db();
  const std::int64_t cy = db::list_subscriptions(*conn)[2].id;  // newest first: Ed, Di, Cy
  // This answer has no "search" key, so the refusal stands and four friends remain; the one below
  // sets it to true and Cy is the fifth again.
  const Value plain = Map{{"name", "Cy"}, {"sites", List{}}};
  _store_site_list(*conn, cy, _peer_list(plain, "sites"), nullptr, "Cy", _peer_shares_search(plain));
  EXPECT_EQ(searchable().size(), 4u);
  const Value sharing = Map{{"name", "Cy"}, {"sites", List{}}, {"search", true}};
  _store_site_list(*conn, cy, _peer_list(sharing, "sites"), nullptr, "Cy", _peer_shares_search(sharing));
  EXPECT_EQ(searchable().size(), 5u);
}

TEST_F(FriendResultsTest, SiteListSaysWhenSearchIsShared) {
  db::set_setting("sharing_enabled", "1");
  // While search is not shared the key is absent, not false.
  EXPECT_EQ(parse_json(handle_api_sites({}).body).get("search"), nullptr);
  db::set_setting("share_search", "1");
  EXPECT_EQ(*parse_json(handle_api_sites({}).body).get("search"), Value(true));
}

TEST_F(FriendResultsTest, WithoutFriendsToAskThePageSaysNothingOfThem) {
  {
    auto conn = db::get_db();
    for (const db::Subscription& subscription : db::list_subscriptions(*conn)) {
      db::set_search_allowed(*conn, subscription.id, false);
    }
    conn->commit();
  }
  EXPECT_FALSE(contains(handle_search(query_of("moss")).body, "Friends:"));
  // The page's silence is not enough: no friend may have been asked at all.
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(contains(handle_friends(query_of("moss")).body, "<p>No friend shares search with you.</p>"));
  // One character over the limit; the length is reported even though there is nobody to ask.
  EXPECT_TRUE(contains(handle_friends(query_of(std::string(201, 'a'))).body, "at most 200 characters"));
}

}  // namespace
}  // namespace murelin::handlers
