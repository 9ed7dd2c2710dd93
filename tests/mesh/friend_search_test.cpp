// Asking friends to search: reading their answers, asking several at once, and one search from
// node to node over loopback.
#include "mesh/friend_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "pages/friend_results.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "pages/shared_search.h"
#include "store/db.h"
#include "store/subscription_store.h"
#include "support/temp_home.h"

namespace murelin::friends {
namespace {

using namespace std::chrono_literals;

TEST(FriendHits, ReadsUsableResultsOnly) {
  const Value answer = Map{{"results", List{Map{{"url", "https://a.example/"}, {"title", "A"}, {"passage", List{"x ", "y", ""}}},
                                            Map{{"url", "ftp://b.example/"}, {"title", "B"}},
                                            Map{{"url", 7}},
                                            Value("not a result"),
                                            Map{{"url", "http://c.example/"}, {"passage", List{"ok", 3}}}}}};
  const std::vector<FriendHit> hits = read_friend_hits(answer);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].url, "https://a.example/");
  EXPECT_EQ(hits[0].title, "A");
  EXPECT_EQ(hits[0].passage, (std::vector<std::string>{"x ", "y", ""}));
  EXPECT_EQ(hits[1].title, "http://c.example/");  // no title: its url
  EXPECT_TRUE(hits[1].passage.empty());            // a passage that is not all texts: none

  List many;
  for (int i = 0; i < 25; ++i) many.push_back(Map{{"url", "https://" + std::to_string(i) + ".example/"}});
  EXPECT_EQ(read_friend_hits(Map{{"results", many}}).size(), MAX_FRIEND_RESULTS);
  for (const Value& bad : {Value(), Value(List{}), Value(Map{}), Value(Map{{"results", "x"}})}) {
    EXPECT_THROW(read_friend_hits(bad), ValueError);
  }
}

TEST(FriendAsk, EachFriendEndsInItsOwnState) {
  std::vector<Friend> peers = {{1, "aa", "Ana"}, {2, "bb", "Bo"}, {3, "cc", "Cy"}, {4, "dd", "Di"}};
  std::vector<std::int64_t> refused;
  std::mutex mutex;
  Asker asker = [](const Friend& peer, const std::string& q, const rns_client::SleepFunction&) -> Value {
    if (peer.id == 1) return Map{{"results", List{Map{{"url", "https://a.example/" + q}}}}};
    if (peer.id == 2) throw PermissionDenied(rns_client::SEARCH_REFUSED);
    if (peer.id == 3) throw ConnectionError("Remote returned status 429");
    throw ConnectionError("Could not find path to dd");
  };
  FriendAsk ask("moss", peers, asker, [&](const Friend& peer) {
    std::lock_guard lock(mutex);
    refused.push_back(peer.id);
  });
  const std::vector<FriendAnswer> answers = ask.wait_until(FriendAsk::Clock::now() + 30s);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].state, AskState::answered);
  ASSERT_EQ(answers[0].hits.size(), 1u);
  EXPECT_EQ(answers[0].hits[0].url, "https://a.example/moss");
  EXPECT_EQ(answers[1].state, AskState::refused);
  EXPECT_EQ(answers[2].state, AskState::busy);
  EXPECT_EQ(answers[3].state, AskState::failed);
  EXPECT_EQ(answers[3].reason, "Could not find path to dd");
  std::lock_guard lock(mutex);
  EXPECT_EQ(refused, (std::vector<std::int64_t>{2}));
}

TEST(FriendAsk, WaitEndsAtTheDeadlineAndEndingCancelsTheSlowAsk) {
  std::atomic<bool> cancelled{false};
  Asker asker = [&](const Friend& peer, const std::string&, const rns_client::SleepFunction& sleep) -> Value {
    if (peer.id == 2) {
      try {
        for (int i = 0; i < 1200; ++i) sleep(0.5);  // ten minutes, unless cancelled
      } catch (...) {
        cancelled = true;
        throw;
      }
    }
    return Map{{"results", List{}}};
  };
  {
    FriendAsk ask("q", {{1, "aa", "quick"}, {2, "bb", "slow"}}, asker, nullptr);
    const std::vector<FriendAnswer> answers = ask.wait_until(FriendAsk::Clock::now() + 200ms);
    EXPECT_EQ(answers[0].state, AskState::answered);
    EXPECT_EQ(answers[1].state, AskState::waiting);
  }
  EXPECT_TRUE(cancelled);
}

// A search from one node to another through a TCP transport on loopback: the asking client and
// the answering node's handler, dispatched to the pages.
class NodeToNodeSearch : public testing::DatabaseTest {};

TEST_F(NodeToNodeSearch, PeerAnswersASearchAndRefusesWhenNotSharing) {
  db::set_setting("semantic_search", "0");
  {
    auto conn = db::get_db();
    conn->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://moss.example/", "Mosses",
                  "a field guide to mosses and lichens");
  }
  auto seen = std::make_shared<std::vector<std::string>>();  // the identities the peer saw
  auto seen_mutex = std::make_shared<std::mutex>();
  testing::LoopbackPeer peer([seen, seen_mutex](const std::string& path, const Value& data, const rns::Bytes& request_id,
                                                const rns::Bytes& link_id,
                                                const std::optional<rns::Identity>& identity, double at) {
    {
      std::lock_guard lock(*seen_mutex);
      seen->push_back(identity ? rns::to_hex(identity->hash()) : "");
    }
    static app::SearchLimits limits;
    return app::rns_request_handler(handlers::dispatch_page_request, handlers::handle_shared_search, limits, path, data,
                                    request_id, link_id, identity, at);
  });
  auto sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  try {
    rns_client::fetch_remote_search(peer.client(), peer.hash_hex(), "lichens", 10, sleep);
    ADD_FAILURE() << "a peer that does not share search answered";
  } catch (const PermissionDenied& refused) {
    EXPECT_STREQ(refused.what(), rns_client::SEARCH_REFUSED);
  }

  db::set_setting("share_search", "1");
  const rns::Identity asker = rns::Identity::generate();
  const Value answer = rns_client::fetch_remote_search(peer.client(), peer.hash_hex(), "lichens", 10, sleep, asker);
  {
    // The asker revealed its identity on the link before the search.
    std::lock_guard lock(*seen_mutex);
    ASSERT_EQ(seen->size(), 2u);
    EXPECT_EQ(seen->front(), "");
    EXPECT_EQ(seen->back(), rns::to_hex(asker.hash()));
  }
  const std::vector<FriendHit> hits = read_friend_hits(answer);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].url, "https://moss.example/");
  EXPECT_EQ(hits[0].title, "Mosses");
  EXPECT_EQ(hits[0].passage, (std::vector<std::string>{"a field guide to mosses and ", "lichens"}));
}

// The search page of a node with two friends, one answering through a real node on loopback and
// one down: the live friend's result is on the page, which says the other is still being asked
// rather than waiting for it.
TEST_F(NodeToNodeSearch, SearchPageShowsTheLiveFriendAndDoesNotWaitForTheDownOne) {
  db::set_setting("semantic_search", "0");
  db::set_setting("share_search", "1");
  testing::LoopbackPeer peer([](const std::string& path, const Value& data, const rns::Bytes& request_id,
                                const rns::Bytes& link_id, const std::optional<rns::Identity>& identity, double at) {
    static app::SearchLimits limits;
    return app::rns_request_handler(handlers::dispatch_page_request, handlers::handle_shared_search, limits, path, data,
                                    request_id, link_id, identity, at);
  });
  {
    auto conn = db::get_db();
    conn->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://moss.example/", "Mosses",
                  "a field guide to mosses and lichens");
    db::save_subscription(*conn, std::string(32, 'e'), "Gone");
    db::save_subscription(*conn, peer.hash_hex(), "Ana");
    conn->commit();
  }
  app::set_mesh_stack(peer.client());
  FormFields query;
  query.append("q", "lichens");
  // The page waits a fixed 1.5 s. A loaded machine or a sanitizer build may need longer for the
  // first link, so the page is asked again: it takes up the asks already running for the query.
  const std::string live_section = "<summary>from Ana (1)</summary><ul><li><a href=\"https://moss.example/\"";
  std::string page;
  for (int attempt = 0; attempt < 20; ++attempt) {
    page = handlers::handle_search(query).body;
    if (page.find(live_section) != std::string::npos) break;
  }
  handlers::forget_friend_asks();
  app::set_mesh_stack(nullptr);
  EXPECT_NE(page.find(live_section), std::string::npos) << page;
  EXPECT_NE(page.find("a field guide to mosses and <mark>lichens</mark>"), std::string::npos);
  EXPECT_NE(page.find("Friends: still asking Gone (<a href=\"/friends?q=lichens\">their answers</a>)"),
            std::string::npos)
      << page;
}

}  // namespace
}  // namespace murelin::friends
