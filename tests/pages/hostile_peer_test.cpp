// Peers that answer with garbage, with a 50 MB list, or not at all: subscribing, browsing and
// synchronising each end with their message, within the client's waits, and leave the stored
// subscriptions, entries, pages and settings as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "mesh/rns_client.h"
#include "mesh/rns_client_limits.h"
#include "pages/handlers.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "support/sanitizer.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using testing_support::kTimeScale;

using testing::DatabaseTest;
using testing::ScriptedPeer;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A response map of status 200 whose body is the given text or bytes.
Value answer_with_body(Value body) {
  return Map{{"status", 200}, {"content_type", "application/json"}, {"body", std::move(body)}};
}

std::string repeated(const std::string& first, const std::string& each, std::size_t count, const std::string& last) {
  std::string text = first;
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + each;
  return text + last;
}

std::string wide_object(std::size_t members) {
  std::string text = "{";
  for (std::size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

// A list of about `bytes` bytes of JSON: sites with long notes, `name` "big". The notes are
// one letter repeated (compressed to almost nothing on the way) or, when varied, text that
// compression hardly shrinks.
std::string big_list(std::size_t bytes, bool varied = false) {
  std::string note(4000, 'n');
  std::mt19937 random(7);
  std::string text = "{\"name\":\"big\",\"sites\":[";
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    if (varied) {
      for (char& c : note) c = static_cast<char>('a' + random() % 26);
    }
    text += (i ? ",{\"url\":\"https://big.example/" : "{\"url\":\"https://big.example/") + std::to_string(i) +
            "\",\"title\":\"t\",\"note\":\"" + note + "\",\"tags\":[]}";
  }
  return text + "]}";
}

class HostilePeerTest : public DatabaseTest {
 protected:
  void SetUp() override {
    db::set_setting("semantic_search", "0");
    db::set_setting("site_name", "mine");
    app::set_mesh_stack(peer_.client());
    auto conn = db::get_db();
    // Synchronised before: it has entries, so sync has something to lose.
    conn->execute("INSERT INTO subscriptions (dest_hash, name, last_sync) VALUES (?, 'kept', '')", peer_.hash_hex());
    synced_ = conn->last_insert_rowid();
    conn->execute(
        "INSERT INTO remote_pages (subscription_id, url, title, tags) VALUES (?, 'https://kept.example/', 'k', 'a')",
        synced_);
    // Never synchronised (the same peer, its hash typed in capitals): browsing it asks the peer.
    std::string upper = peer_.hash_hex();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    conn->execute("INSERT INTO subscriptions (dest_hash, name) VALUES (?, 'fresh')", upper);
    fresh_ = conn->last_insert_rowid();
    conn->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://mine.example/', 'mine', 'text', 'n')");
  }
  void TearDown() override { app::set_mesh_stack(nullptr); }

  // Everything a failed exchange with a peer must leave as it was.
  std::string stored_state() {
    std::string state;
    auto conn = db::get_db();
    for (const char* sql : {"SELECT id || dest_hash || name || auto_sync || last_sync FROM subscriptions ORDER BY id",
                            "SELECT id || subscription_id || url || title || note || tags FROM remote_pages ORDER BY id",
                            "SELECT id || url || title || body || note FROM pages ORDER BY id",
                            "SELECT key || '=' || value FROM settings ORDER BY key"}) {
      auto rows = conn->prepare(sql);
      while (rows.step()) state += rows.column_text(0) + "\n";
      state += "--\n";
    }
    return state;
  }

  std::string subscribe() {
    FormFields body;
    body.append("dest_hash", peer_.hash_hex());
    return handle_subscription_add(body).body;
  }

  ScriptedPeer peer_;
  std::int64_t synced_ = 0;
  std::int64_t fresh_ = 0;
};

TEST_F(HostilePeerTest, GarbageAnswersChangeNothing) {
  Bytes noise;
  for (int i = 0; i < 3000; ++i) noise.push_back(static_cast<std::uint8_t>((i * 7919 + 13) % 256));
  const std::string unreachable = "<p>Could not reach that instance.</p>";
  const std::string unfetched = "<p>Could not fetch sites from that instance.</p>";
  const std::string unsynced = "<p>Could not sync with that instance.</p>";
  const std::string nothing_listed = "<p>0 sites available, 0 new</p>";
  struct Case {
    const char* what;
    Value answer;
    std::string browse;  // the other two always fail with their message
  };
  const std::vector<Case> cases = {
      {"payload bytes", Value(noise), unfetched},
      {"body a map", Value(Map{{"status", 200}, {"body", Map{{"sites", List{}}}}}), unfetched},
      {"body noise", answer_with_body(noise), unfetched},
      {"body truncated", answer_with_body("{\"name\":\"x\",\"sites\":[{\"url\":"), unfetched},
      {"body a number", answer_with_body("12"), nothing_listed},
      {"million values", answer_with_body(repeated("{\"sites\":[", "0", MAX_API_SITES * 250, "]}")), unfetched},
      {"wide object", answer_with_body(wide_object(100000)), unfetched},
  };
  const std::string before = stored_state();
  for (const auto& [what, answer, browse] : cases) {
    SCOPED_TRACE(what);
    peer_.answer_with(answer);
    const auto start = Clock::now();
    EXPECT_TRUE(contains(subscribe(), unreachable));
    EXPECT_TRUE(contains(handle_subscription_browse(fresh_).body, browse));
    EXPECT_TRUE(contains(handle_subscription_sync(synced_).body, unsynced));
    EXPECT_LT(seconds_since(start), 20 * kTimeScale);
    EXPECT_EQ(stored_state(), before);
  }
  EXPECT_EQ(peer_.client()->resource_bytes_in_use(), 0u);

  // Sync all skips each failing subscription without a message and changes nothing else.
  db::get_db()->execute("UPDATE subscriptions SET auto_sync = 1");
  const std::string marked = stored_state();
  EXPECT_TRUE(contains(handle_subscription_syncall().body, "<p>Synced 0 subscriptions.</p>"));
  EXPECT_EQ(stored_state(), marked);
}

TEST_F(HostilePeerTest, AnswerBeyondTheBoundsIsRefusedByTheClient) {
  // Shorter sleeps than the real ones; the stacks still get real time to work.
  const rns_client::SleepFunction quick = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.4));
  };
  auto fetch = [&] { return rns_client::fetch_remote_sites(*peer_.client(), peer_.hash_hex(), "", quick); };
  const std::vector<std::string> bodies = {
      repeated("[", "0", rns_client::MAX_ANSWER_VALUES, "]"),
      wide_object(rns_client::MAX_OBJECT_MEMBERS + 1),
      std::string(rns_client::MAX_ANSWER_DEPTH + 1, '[') + std::string(rns_client::MAX_ANSWER_DEPTH + 1, ']'),
  };
  for (const std::string& body : bodies) {
    peer_.answer_with(answer_with_body(body));
    try {
      fetch();
      ADD_FAILURE() << "accepted " << body.substr(0, 40);
    } catch (const ConnectionError& failure) {
      EXPECT_EQ(std::string(failure.what()), "Site list from remote is too large");
    }
  }
  // Just within the bounds: decoded.
  peer_.answer_with(answer_with_body(repeated("[", "0", rns_client::MAX_ANSWER_VALUES - 1, "]")));
  EXPECT_EQ(fetch().as_list().size(), rns_client::MAX_ANSWER_VALUES - 1);
  peer_.answer_with(answer_with_body(wide_object(rns_client::MAX_OBJECT_MEMBERS)));
  EXPECT_EQ(fetch().as_map().size(), rns_client::MAX_OBJECT_MEMBERS);
}

// 50 MB of sites (about 12 000 with 4 000-character notes): within the stack's resource limit,
// so it travels; at most 5000 sites are stored or shown, and the transfer's memory is released.
TEST_F(HostilePeerTest, FiftyMegabyteListIsCutToFiveThousandSites) {
  Response response;
  response.content_type = "application/json";
  response.body = big_list(50u * 1000 * 1000);
  peer_.answer_with(response.to_value());
  response.body.clear();

  auto start = Clock::now();
  EXPECT_TRUE(contains(subscribe(), "<p>Subscribed to big.</p>"));
  EXPECT_TRUE(contains(handle_subscription_browse(fresh_).body, "<p>5000 sites available, 5000 new</p>"));
  EXPECT_TRUE(contains(handle_subscription_sync(synced_).body, "<p>Synced 5000 sites from big.</p>"));
  // Three transfers of 50 MB, each within the client's 30-second wait.
  EXPECT_LT(seconds_since(start), 90 * kTimeScale);
  // The entry stored before stays: the answer has no "all_urls".
  EXPECT_EQ(*db::get_db()->query_int("SELECT COUNT(*) FROM remote_pages WHERE subscription_id = ?", synced_), 5001);
  EXPECT_EQ(*db::get_db()->query_int("SELECT COUNT(*) FROM remote_pages"), 5001);
  EXPECT_EQ(peer_.client()->resource_bytes_in_use(), 0u);
  EXPECT_EQ(db::get_setting("site_name"), "mine");
  EXPECT_EQ(*db::get_db()->query_int("SELECT COUNT(*) FROM pages"), 1);
}

// A call that gives up while a large answer is still arriving tears the link down, and the
// transfer's memory goes with it; the next call works as usual.
TEST_F(HostilePeerTest, AbandonedTransferReleasesItsMemory) {
  Response response;
  response.body = big_list(50u * 1000 * 1000, true);
  peer_.answer_with(response.to_value());
  response.body.clear();
  // Real sleeps for the link; the response wait runs out after about three seconds.
  const rns_client::SleepFunction impatient = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds == 0.5 ? 0.05 : seconds));
  };
  try {
    rns_client::fetch_remote_sites(*peer_.client(), peer_.hash_hex(), "", impatient);
    ADD_FAILURE() << "50 MB arrived within three seconds";
  } catch (const ConnectionError& failure) {
    EXPECT_EQ(std::string(failure.what()), "Request failed or timed out");
  }
  EXPECT_EQ(peer_.client()->resource_bytes_in_use(), 0u);

  peer_.share(Map{{"name", "small"}, {"sites", List{}}});
  EXPECT_EQ(*rns_client::fetch_remote_sites(*peer_.client(), peer_.hash_hex(), "", impatient).get("name"), Value("small"));
}

// A peer whose link comes up but that never answers: each action ends after the client's
// 30-second wait for the response. The three run at once so that the test waits only once.
TEST_F(HostilePeerTest, SilentPeerEndsEachActionAfterTheResponseWait) {
  peer_.answer_with(Value());  // no response is sent
  const std::string before = stored_state();
  const auto start = Clock::now();
  auto timed = [&](auto action) {
    return std::async(std::launch::async, [&, action] {
      std::string html = action();
      return std::make_pair(html, seconds_since(start));
    });
  };
  auto subscribed = timed([&] { return subscribe(); });
  auto browsed = timed([&] { return handle_subscription_browse(fresh_).body; });
  auto synced = timed([&] { return handle_subscription_sync(synced_).body; });
  const std::pair<std::future<std::pair<std::string, double>>*, std::string> outcomes[] = {
      {&subscribed, "<p>Could not reach that instance.</p>"},
      {&browsed, "<p>Could not fetch sites from that instance.</p>"},
      {&synced, "<p>Could not sync with that instance.</p>"}};
  for (const auto& [future, message] : outcomes) {
    auto [html, seconds] = future->get();
    EXPECT_TRUE(contains(html, message)) << message;
    EXPECT_GE(seconds, 29) << message;
    EXPECT_LT(seconds, 50 * kTimeScale) << message;
  }
  EXPECT_EQ(stored_state(), before);
  EXPECT_EQ(peer_.requests().size(), 3u);
}

}  // namespace
}  // namespace murelin::handlers
