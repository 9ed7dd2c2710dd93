/*
 * Exercises the client's site list fetch end to end, mostly against a loopback peer whose handler
 * lambda plays the remote server and whose client stack makes the request. The sleep function
 * handed to the fetch is the main lever: it records or shortens waits, so the limits for path,
 * link and answer run out quickly and can be counted by the length of the sleep. Packet loss is
 * armed on either stack before the fetch starts, and the fault counters are read afterwards to
 * show the loss took place. Handlers may run on another thread than the test body, so what they
 * share sits behind shared pointers with atomics or a mutex.
 */
#include "mesh/rns_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "mesh/loopback_peer.h"
#include "mesh/mesh_node.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/test_hooks.h"
#include "web/json.h"

namespace murelin::rns_client {
namespace {

using testing::json_answer;
using testing::LoopbackPeer;

// Records every sleep; sleeps for real only a part of it (or not at all), so waits that must
// run out do so at once while the stacks still get time to work on the way to success.
class SleepRecorder {
 public:
  // The scale is the share of the requested time that really passes: 0 returns at once, 0.5 halves
  // the wait, 1 keeps real time. The code under test still counts the full seconds it asked for,
  // so a lower scale leaves the stacks less real time before a limit is reached.
  explicit SleepRecorder(double scale) : scale_(scale) {}
  SleepFunction function() {
    // The returned function holds a pointer to this recorder, so the recorder must outlive every
    // use of it.
    return [this](double seconds) {
      {
        // The inner block releases the lock before the real sleep, so a long wait does not hold up
        // count() or total().
        std::lock_guard lock(mutex_);
        sleeps_.push_back(seconds);
      }
      if (scale_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale_));
    };
  }
  std::size_t count(double seconds) const {
    std::lock_guard lock(mutex_);
    // Exact comparison of doubles is sound here: the requested, unscaled value is stored, and 0.25
    // and 0.5 have exact binary forms.
    return static_cast<std::size_t>(std::count(sleeps_.begin(), sleeps_.end(), seconds));
  }
  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
  }

 private:
  double scale_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<double> sleeps_;
};

// Held through a shared pointer that the handler copies, so the payload list lives as long as
// either the test body or the handler needs it.
struct Recorded {
  std::mutex mutex;
  std::vector<Value> payloads;
};

TEST(RnsClient, SendsTheSiteListRequestAndDecodesTheAnswer) {
  auto recorded = std::make_shared<Recorded>();
  const Value document = Map{{"name", "peer"}, {"sites", List{}}, {"all_urls", List{}}};
  LoopbackPeer peer([recorded, document](const std::string&, const Value& data, const rns::Bytes&, const rns::Bytes&,
                                         const std::optional<rns::Identity>&, double) {
    std::lock_guard lock(recorded->mutex);
    recorded->payloads.push_back(data);
    return json_answer(document);
  });
  SleepRecorder sleeper(0.4);

  EXPECT_EQ(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), document);
  // Capitals are accepted, and the path is known by now: no path wait.
  std::string upper = peer.hash_hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  SleepRecorder second(0.4);
  // The third argument must come out as the "since" entry of the query, wrapped in a one-element
  // list; the empty string of the first fetch must leave the query map empty.
  EXPECT_EQ(fetch_remote_sites(*peer.client(), upper, "2026-01-02T03:04:05", second.function()), document);

  std::lock_guard lock(recorded->mutex);
  // Stops the test here if a request is missing or was handled twice, since the indexing below
  // needs exactly two entries.
  ASSERT_EQ(recorded->payloads.size(), 2u);
  const Value expected_full = Map{{"method", "GET"},   {"path", "/api/sites"}, {"query", Map{}},
                                  {"body", Map{}},     {"gateway_host", ""}};
  EXPECT_EQ(recorded->payloads[0], expected_full);
  const Value* query = recorded->payloads[1].get("query");
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(*query, Value(Map{{"since", List{"2026-01-02T03:04:05"}}}));
  EXPECT_EQ(recorded->payloads[1].get("cookies"), nullptr);
}

TEST(RnsClient, AnswersOtherThanASiteListFail) {
  // The kind names the catch branch that must take the failure; the text is compared for the
  // permission and connection kinds but not for json.
  struct Case {
    Value answer;
    std::string kind;
    std::string text;
  };
  // The malformed answers differ in one point each: not a map at all, a status that is a string
  // instead of a number, a missing body, and a body that is present but does not parse. The last
  // one must surface as a JsonError rather than as an invalid response.
  const std::vector<Case> cases = {
      {json_answer(Map{{"error", "sharing disabled"}}, 403), "permission", "That instance has sharing disabled."},
      {json_answer(Map{}, 404), "connection", "Remote returned status 404"},
      {json_answer(Map{}, 500), "connection", "Remote returned status 500"},
      {Value("not a map"), "connection", "Invalid response from remote"},
      {Value(Map{{"status", "200"}, {"body", "{}"}}), "connection", "Invalid response from remote"},
      {Value(Map{{"status", 200}}), "connection", "Invalid response from remote"},
      {Value(Map{{"status", 200}, {"body", "{not json"}}), "json", ""},
  };
  auto index = std::make_shared<std::atomic<std::size_t>>(0);
  // One peer serves all the cases, and the index picks its answer. The cases are captured by
  // reference, which holds because they are declared before the peer and so destroyed after it.
  LoopbackPeer peer([&cases, index](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                                    const std::optional<rns::Identity>&, double) { return cases[index->load()].answer; });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    index->store(i);
    SleepRecorder sleeper(0.4);
    SCOPED_TRACE(i);
    try {
      // An exception of a type not caught below leaves the test body and fails the test, so a
      // wrong type cannot pass unnoticed.
      fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function());
      ADD_FAILURE() << "no failure";
    } catch (const PermissionDenied& e) {
      EXPECT_EQ(cases[i].kind, "permission");
      EXPECT_EQ(std::string(e.what()), cases[i].text);
    } catch (const ConnectionError& e) {
      EXPECT_EQ(cases[i].kind, "connection");
      EXPECT_EQ(std::string(e.what()), cases[i].text);
    } catch (const JsonError&) {
      EXPECT_EQ(cases[i].kind, "json");
    }
  }
}

TEST(RnsClient, SilentPeerTimesOutAfterSixtyHalfSecondSleeps) {
  LoopbackPeer peer([](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                       const std::optional<rns::Identity>&, double) { return Value(); });
  // The link needs real time to come up; the response wait then runs out without sleeping.
  std::atomic<bool> link_phase_over{false};
  std::size_t response_sleeps = 0;
  // The length of a sleep tells the phases apart: 0.25 belongs to the wait for the link and gets
  // 100 ms of real time, 0.5 to the wait for the answer and returns at once. The path wait uses
  // 0.5 as well, so a count of exactly 60 also shows that no path wait took place.
  SleepFunction sleep = [&](double seconds) {
    if (seconds == 0.25) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (seconds == 0.5) {
      link_phase_over = true;
      ++response_sleeps;
    }
  };
  ::testing::internal::CaptureStdout();
  try {
    fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleep);
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Request failed or timed out");
  }
  // The exception carries the short reason, while the printed line adds the peer's hash and the
  // number of tries. Three tries are reached although the half-second sleeps take no time, because
  // repeats follow the seconds asked for and not the clock.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Could not fetch the site list of " + peer.hash_hex() +
                ": Request failed or timed out (no answer in time after 3 tries)\n");
  EXPECT_TRUE(link_phase_over);
  // 60 sleeps of 0.5 make a limit of 30 requested seconds.
  EXPECT_EQ(response_sleeps, 60u);
}

TEST(RnsClient, ListLargerThanOneLinkPacketArrivesWhole) {
  List sites;
  for (int i = 0; i < 400; ++i) {
    // Each site has about 100 characters of keys and values, so 400 of them come to some 40,000,
    // far beyond one link packet.
    sites.push_back(Map{{"url", "https://example.com/page/" + std::to_string(i)}, {"title", "A page title"},
                        {"note", "a note"}, {"tags", List{"one", "two"}}, {"last_modified", "2026-01-01T00:00:00"}});
  }
  const Value document = Map{{"name", "big"}, {"sites", sites}};
  LoopbackPeer peer([document](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                               const std::optional<rns::Identity>&, double) { return json_answer(document); });
  SleepRecorder sleeper(1);
  EXPECT_EQ(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), document);
}

TEST(RnsClient, RefusedAnswerFailsWithItsReasonOnStandardOutput) {
  const Value document = Map{{"name", "big"}, {"padding", std::string(20000, 'x')}};
  LoopbackPeer peer([document](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                               const std::optional<rns::Identity>&, double) { return json_answer(document); });
  // The limit belongs to the receiving stack and must be set before the fetch. The 20,000
  // characters of padding exceed it, and the expected output shows that a refusal ends the fetch
  // after one try instead of being repeated.
  peer.client()->set_max_resource_size(10000);
  SleepRecorder sleeper(1);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), ConnectionError);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Could not fetch the site list of " + peer.hash_hex() +
                ": Request failed or timed out (the response was refused: larger than the limit after 1 try)\n");
}

TEST(RnsClient, UnknownDestinationFailsAfterThirtyHalfSecondSleeps) {
  auto stack = std::make_shared<rns::Reticulum>(testing::stack_config_dir(""));
  SleepRecorder sleeper(0);
  const std::string hash = "00112233445566778899AABBCCDDEEFF";
  try {
    fetch_remote_sites(*stack, hash, "", sleeper.function());
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& e) {
    // The message repeats the hash as the caller wrote it, capitals included.
    EXPECT_EQ(std::string(e.what()), "Could not find path to " + hash);
  }
  EXPECT_EQ(sleeper.count(0.5), 30u);
  // The total equals the number of half-second sleeps, so the fetch gave up after 30 × 0.5 = 15
  // requested seconds without going on to wait for a link.
  EXPECT_EQ(sleeper.total(), 30u);
}

TEST(RnsClient, PeerThatStoppedFailsAfterSixtyQuarterSecondSleeps) {
  // Kept in a unique_ptr so that the peer can be destroyed in the middle of the test.
  auto peer = std::make_unique<LoopbackPeer>([](const std::string&, const Value&, const rns::Bytes&,
                                                const rns::Bytes&, const std::optional<rns::Identity>&,
                                                double) { return Value(); });
  // The client and the hash are taken out before the reset, because the peer pointer is null
  // afterwards and the fetch needs both.
  auto client = peer->client();
  const std::string hash = peer->hash_hex();
  peer.reset();  // the server is gone; the client still knows its path and identity
  SleepRecorder sleeper(0);
  ::testing::internal::CaptureStdout();
  try {
    fetch_remote_sites(*client, hash, "", sleeper.function());
    ADD_FAILURE() << "no failure";
  } catch (const ConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Could not establish link to " + hash);
  }
  // The sleeps take no time here, so the stack had no time for a second try.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Could not fetch the site list of " + hash + ": Could not establish link to " + hash +
                " (no proof of the link request after 1 try)\n");
  // 60 sleeps of 0.25 are 15 requested seconds of waiting for the link; the equal total below
  // rules out a path wait before it and an answer wait after it.
  EXPECT_EQ(sleeper.count(0.25), 60u);
  EXPECT_EQ(sleeper.total(), 60u);
}

// A site list of `count` sites: one link packet holds a few, a resource the rest.
Value site_list(int count) {
  List sites;
  for (int i = 0; i < count; ++i) {
    sites.push_back(Map{{"url", "https://example.com/page/" + std::to_string(i)}, {"title", "A page title"},
                        {"note", "a note"}, {"tags", List{"one", "two"}}, {"last_modified", "2026-01-01T00:00:00"}});
  }
  return Map{{"name", "peer"}, {"sites", sites}};
}

// However a packet is lost, the fetch must return the whole list while the handler runs once: a
// repeated request may not start a second query for an answer already built or under way.
TEST(RnsClient, LostRequestOrLostAnswerStillSyncsWithOneQuery) {
  struct Case {
    const char* what;
    std::uint8_t client_drops;  // context of the first packet the client loses (0: none)
    std::uint8_t server_drops;  // likewise for the peer
    int sites;
    int handler_ms;  // time the peer takes to build its answer
  };
  // The last case loses nothing. Its handler takes 2,600 ms while the first repeat leaves after
  // about 1,000 ms, so repeats arrive while the first request is still being answered.
  const Case cases[] = {
      {"lost request, one-packet answer", rns::context::REQUEST, 0, 1, 0},
      {"lost request, answer as a resource", rns::context::REQUEST, 0, 400, 0},
      {"lost one-packet answer", 0, rns::context::RESPONSE, 1, 0},
      {"lost first response part", 0, rns::context::RESOURCE, 400, 0},
      {"lost request and first response part", rns::context::REQUEST, rns::context::RESOURCE, 400, 0},
      {"lost advertisement of the answer", 0, rns::context::RESOURCE_ADV, 400, 0},
      {"answer slower than two repeats", 0, 0, 1, 2600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value document = site_list(c.sites);
    auto queries = std::make_shared<std::atomic<int>>(0);
    // Each case gets a fresh peer, so paths, links and fault settings do not carry over from the
    // case before.
    LoopbackPeer peer([document, queries, delay = c.handler_ms](const std::string&, const Value&, const rns::Bytes&,
                                                                const rns::Bytes&, const std::optional<rns::Identity>&,
                                                                double) {
      // Counted before the delay, so a repeat that started the handler again would show up even
      // while the first run is still sleeping.
      ++*queries;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return json_answer(document);
    });
    auto drop_first = [](rns::Reticulum& stack, std::uint8_t context) {
      if (context == 0) return;
      // The context goes in before the count, so the loss is armed once it is known which packet
      // to drop.
      rns::StackTestAccess::faults(stack).drop_link_context = context;
      rns::StackTestAccess::faults(stack).drop_link_packets = 1;
    };
    drop_first(*peer.client(), c.client_drops);
    drop_first(peer.server(), c.server_drops);
    // Half-length sleeps: the first repeat goes out after 1 s rather than 2 s.
    SleepRecorder sleeper(0.5);
    EXPECT_EQ(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), document);
    EXPECT_EQ(queries->load(), 1);
    // A counter back at 0 proves that the armed packet was really lost; otherwise a case could
    // pass without testing any loss.
    EXPECT_EQ(rns::StackTestAccess::faults(*peer.client()).drop_link_packets.load(), 0);
    EXPECT_EQ(rns::StackTestAccess::faults(peer.server()).drop_link_packets.load(), 0);
  }
}

TEST(RnsClient, LostLinkRequestProofOrPathRequestStillSyncsWithOneLinkAndOneQuery) {
  struct Case {
    const char* what;
    int client_link_requests;  // link requests the client loses first
    int server_proofs;         // link proofs the peer loses first
    int client_path_requests;  // path requests the client loses first (it starts without a path)
  };
  const Case cases[] = {
      {"lost first link request", 1, 0, 0},
      {"lost first proof", 0, 1, 0},
      {"lost first path request", 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Value document = site_list(1);
    auto queries = std::make_shared<std::atomic<int>>(0);
    LoopbackPeer peer([document, queries](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                                          const std::optional<rns::Identity>&, double) {
      ++*queries;
      return json_answer(document);
    });
    auto& client_faults = rns::StackTestAccess::faults(*peer.client());
    auto& server_faults = rns::StackTestAccess::faults(peer.server());
    client_faults.drop_link_requests = c.client_link_requests;
    server_faults.drop_link_proofs = c.server_proofs;
    client_faults.drop_path_requests = c.client_path_requests;
    // The client already knows the path to its peer, so without forgetting it no path request
    // would be sent and the armed loss would never be used up.
    if (c.client_path_requests) rns::StackTestAccess::forget_path(*peer.client(), peer.destination()->hash());
    // Half-length sleeps: the client's limits run out in half the time, the stack's tries do not.
    SleepRecorder sleeper(0.5);
    EXPECT_EQ(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), document);
    EXPECT_EQ(queries->load(), 1);
    // Each case arms exactly one loss, so the sum starts at 1 and must have dropped to 0.
    EXPECT_EQ(client_faults.drop_link_requests.load() + server_faults.drop_link_proofs.load() +
                  client_faults.drop_path_requests.load(),
              0);
    // One link: the client closed the one it used, and the peer kept no handshake of a lost try.
    for (int i = 0; i < 300 && rns::StackTestAccess::links(peer.server()) > 0; ++i) {
      // The peer learns of the closed link a little after the fetch returns, so its link count is
      // polled for up to 300 × 10 ms = 3 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rns::StackTestAccess::links(peer.server()), 0u);
    EXPECT_EQ(rns::StackTestAccess::links(*peer.client()), 0u);
  }
}

TEST(RnsClient, PeerThatAnnouncesAfreshOverTheSamePathMovesTheLinksPath) {
  LoopbackPeer peer([](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                       const std::optional<rns::Identity>&, double) { return Value(); });
  auto client = peer.client();
  const rns::Bytes hash = peer.destination()->hash();
  auto link = client->establish_link(client->outbound_destination(*client->recall_identity(hash), "murelin", {"server"}));
  // The link is still being set up when establish_link returns, so its status is polled for up to
  // 500 × 10 ms = 5 seconds.
  for (int i = 0; i < 500 && link->status() != rns::LinkStatus::ACTIVE; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(link->status(), rns::LinkStatus::ACTIVE);
  EXPECT_FALSE(link->path_moved());
  // A peer that started again announces itself once more, over the same path; announces carry
  // their time in whole seconds, and only a later one is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The pause of 1,100 ms guarantees a later whole second: an announce made at 10.0 s is followed
  // by one at 11.1 s or later, so 10 becomes at least 11.
  peer.server().announce(peer.destination());
  for (int i = 0; i < 300 && !link->path_moved(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(link->path_moved());
  link->teardown();
}

TEST(RnsClient, RequestDroppedForAFullJobQueueIsServedWhenRepeated) {
  const Value document = site_list(1);
  auto queries = std::make_shared<std::atomic<int>>(0);
  LoopbackPeer peer([document, queries](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                                        const std::optional<rns::Identity>&, double) {
    ++*queries;
    return json_answer(document);
  });
  // The peer's worker is busy and its queue full when the request comes.
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  rns::StackTestAccess::post_work(peer.server(), [started, release] {
    *started = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!*started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The blocking job has already left the queue, as the wait for its start flag ensures, so these
  // 256 empty jobs fill the queue and stay there until the worker is released.
  for (int i = 0; i < 256; ++i) rns::StackTestAccess::post_work(peer.server(), [] {});
  // The release needs its own thread because the test thread is inside the fetch by then. Its 500
  // ms must outlast the link setup and the first request, yet end before the repeat at about 1
  // second.
  std::thread releaser([release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    *release = true;
  });
  // Half-length sleeps: the repeat goes out after 1 s, once the queue has room again.
  SleepRecorder sleeper(0.5);
  // Exceptions are caught here so that the join below is still reached; destroying a thread that
  // was not joined would end the whole test program.
  try {
    EXPECT_EQ(fetch_remote_sites(*peer.client(), peer.hash_hex(), "", sleeper.function()), document);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  releaser.join();
  EXPECT_EQ(queries->load(), 1);
}

TEST(RnsClient, HashThatIsNotHexFailsBeforeAnyMeshActivity) {
  // The hash has the usual 32 characters, so its two non-hex letters are what is wrong with it.
  // With no stack given, a ValueError rather than a ConnectionError shows that the hash is checked
  // first.
  EXPECT_THROW(fetch_remote_sites(nullptr, "zz112233445566778899aabbccddeeff"), ValueError);
  // Without a running stack a well-formed hash fails as an unreachable peer.
  EXPECT_THROW(fetch_remote_sites(nullptr, "00112233445566778899aabbccddeeff"), ConnectionError);
}

}  // namespace
}  // namespace murelin::rns_client
