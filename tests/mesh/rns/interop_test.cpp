// Our nodes and the reference implementation's, through a reference transport node, all on
// loopback. Runs only when MURELIN_RNS_REFERENCE names a reference checkout (the directory that
// holds its RNS package; MURELIN_RNS_PYTHON may name the interpreter, /usr/bin/python3 by
// default), e.g. MURELIN_RNS_REFERENCE=<checkout> test_rns --gtest_filter='ReferenceInterop*'.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "mesh/rns/crypto.h"
#include "mesh/rns/nodes.h"
#include "mesh/rns/reference_nodes.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns/test_hooks.h"

namespace murelin::rns {
namespace {

using namespace std::chrono_literals;
using testing::ReferenceProcess;

// Threads that keep the processor busy for as long as this lives: on a loaded machine the
// reference sender is slow to set up each segment it advertises.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) ++spin;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class ReferenceInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    checkout = testing::reference_checkout();
    if (!checkout) GTEST_SKIP() << "MURELIN_RNS_REFERENCE does not name a reference checkout";
    port = testing::free_loopback_port();
    transport = std::make_unique<ReferenceProcess>(*checkout, testing::kTransportScript,
                                                   std::vector<std::string>{testing::reference_config_dir(true, port).string()});
    ASSERT_EQ(transport->read_line(30s), "ready") << transport->log_tail();
  }

  std::optional<std::filesystem::path> checkout;
  int port = 0;
  std::unique_ptr<ReferenceProcess> transport;
};

TEST_F(ReferenceInterop, OurNodeAnswersReferenceClient) {
  Reticulum node(testing::client_config_dir(port));
  Identity identity = Identity::generate();
  auto destination = node.inbound_destination(identity, "murelin", {"server"});
  node.register_request_handler(
      destination, "/murelin",
      [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
        return Value(Map{{"status", Value(200)}, {"from", Value("murelin")}, {"echo", data}});
      },
      RequestPolicy::ALLOW_ALL);
  node.announce(destination);
  ReferenceProcess client(*checkout, testing::kClientScript,
                          {testing::reference_config_dir(false, port).string(), to_hex(destination->hash())});
  auto line = client.read_line(90s);
  ASSERT_TRUE(line) << client.log_tail();
  auto outcome = nlohmann::json::parse(*line);
  ASSERT_FALSE(outcome.contains("error")) << *line << "\n" << client.log_tail();
  EXPECT_EQ(outcome["status"], 4) << *line;  // READY
  EXPECT_EQ(outcome["hops"], 2) << *line;    // through the transport node
  EXPECT_EQ(outcome["response"]["status"], 200);
  EXPECT_EQ(outcome["response"]["from"], "murelin");
  EXPECT_EQ(outcome["response"]["echo"]["path"], "/api/sites");
}

// A search request map from the reference client, answered by our node in one response (the
// answer's JSON text as the body, well under the 4 KB a search answer may take).
TEST_F(ReferenceInterop, OurNodeAnswersReferenceClientsSearch) {
  Reticulum node(testing::client_config_dir(port));
  Identity identity = Identity::generate();
  auto destination = node.inbound_destination(identity, "murelin", {"server"});
  node.register_request_handler(
      destination, "/murelin",
      [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
        const std::string body = std::string(R"({"results": [{"url": "https://moss.example/", "title": "Mosses", )") +
                                 R"("passage": ["a field guide to ", "mosses", ""]}]})";
        return Value(Map{{"status", Value(200)}, {"body", Value(body)}, {"echo", data}});
      },
      RequestPolicy::ALLOW_ALL);
  node.announce(destination);
  const std::string request =
      R"({"method": "GET", "path": "/api/search", "query": {"q": ["mosses"], "limit": ["10"]}, "body": {}, "gateway_host": ""})";
  ReferenceProcess client(*checkout, testing::kClientScript,
                          {testing::reference_config_dir(false, port).string(), to_hex(destination->hash()), request});
  auto line = client.read_line(90s);
  ASSERT_TRUE(line) << client.log_tail();
  auto outcome = nlohmann::json::parse(*line);
  ASSERT_FALSE(outcome.contains("error")) << *line << "\n" << client.log_tail();
  EXPECT_EQ(outcome["status"], 4) << *line;  // READY
  EXPECT_EQ(outcome["response"]["status"], 200);
  EXPECT_EQ(outcome["response"]["echo"], nlohmann::json::parse(request));
  const auto answer = nlohmann::json::parse(outcome["response"]["body"].get<std::string>());
  EXPECT_EQ(answer["results"][0]["passage"][1], "mosses");
}

TEST_F(ReferenceInterop, OurClientGetsReferenceNodesAnswer) {
  ReferenceProcess server(*checkout, testing::kServerScript, {testing::reference_config_dir(false, port).string()});
  auto hash_line = server.read_line(30s);
  ASSERT_TRUE(hash_line) << server.log_tail();
  Bytes hash = from_hex(*hash_line);
  Reticulum node(testing::client_config_dir(port));
  // The path request goes out as soon as our interface is up.
  node.request_path(hash);
  ASSERT_TRUE(testing::wait_until([&] { return node.has_path(hash); }, 30s)) << server.log_tail();
  EXPECT_EQ(node.hops_to(hash), 2);
  auto identity = node.recall_identity(hash);
  ASSERT_TRUE(identity);
  auto link = node.establish_link(node.outbound_destination(*identity, "murelin", {"server"}));
  ASSERT_TRUE(testing::wait_until([&] { return link->status() != LinkStatus::PENDING; }, 20s)) << server.log_tail();
  ASSERT_EQ(link->status(), LinkStatus::ACTIVE) << server.log_tail();
  Value payload(Map{{"method", Value("GET")}, {"path", Value("/api/sites")}, {"query", Value(Map{{"since", Value("2026-01-01T00:00:00")}})},
                    {"body", Value(Map{})}, {"gateway_host", Value("")}});
  auto receipt = link->request("/murelin", payload, 15);
  ASSERT_TRUE(testing::wait_until([&] { return receipt->status() == RequestStatus::READY; }, 20s)) << server.log_tail();
  auto response = receipt->response();
  ASSERT_TRUE(response);
  EXPECT_EQ(*response->get("status"), Value(200));
  EXPECT_EQ(*response->get("from"), Value("reference"));
  EXPECT_EQ(*response->get("echo"), payload);
  EXPECT_EQ(*response->get("request_id"), Value(receipt->request_id()));
  // A link kept idle past the reference's stale time stays open thanks to our keepalives.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(link->status(), LinkStatus::ACTIVE);
  auto again = link->request("/murelin", Value(), 15);
  EXPECT_TRUE(testing::wait_until([&] { return again->status() == RequestStatus::READY; }, 20s)) << server.log_tail();
  // A request whose packet was lost is answered when it is repeated byte for byte: the
  // reference's transport node passes the copy on and its node takes it as a new packet.
  StackTestAccess::faults(node).drop_link_context = context::REQUEST;
  StackTestAccess::faults(node).drop_link_packets = 1;
  auto lost = link->request("/murelin", payload, 15);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lost->status(), RequestStatus::SENT);
  EXPECT_TRUE(link->repeat_request(*lost));
  ASSERT_TRUE(testing::wait_until([&] { return lost->status() == RequestStatus::READY; }, 20s)) << server.log_tail();
  EXPECT_EQ(*lost->response()->get("request_id"), Value(lost->request_id()));
  link->teardown();
}

// Link requests through the reference's transport node to its node: a try whose request or
// proof was lost is followed by a new request (a new link id), which both pass on and prove.
// The reference takes no request on a link before our RTT packet made it active there, and it
// drops a repeat of a request it ignored as a duplicate packet; our RTT packet goes twice, so
// with one copy lost the request is answered on the same link, without a repeat.
TEST_F(ReferenceInterop, LinkIsEstablishedWhenTheFirstRequestOrItsProofIsLost) {
  ReferenceProcess server(*checkout, testing::kServerScript, {testing::reference_config_dir(false, port).string()});
  auto hash_line = server.read_line(30s);
  ASSERT_TRUE(hash_line) << server.log_tail();
  Bytes hash = from_hex(*hash_line);
  Reticulum node(testing::client_config_dir(port));
  node.request_path(hash);
  ASSERT_TRUE(testing::wait_until([&] { return node.has_path(hash); }, 30s)) << server.log_tail();
  auto identity = node.recall_identity(hash);
  ASSERT_TRUE(identity);
  struct Case {
    const char* what;
    std::atomic<int>& fault;
    int tries;
  };
  auto& faults = StackTestAccess::faults(node);
  faults.drop_link_context = context::LRRTT;  // drop_link_packets counts RTT packets only
  const Case cases[] = {{"lost link request", faults.drop_link_requests, 2},
                        {"lost proof", faults.drop_incoming_link_proofs, 2},
                        {"lost copy of the RTT packet", faults.drop_link_packets, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.fault = 1;
    auto link = node.establish_link(node.outbound_destination(*identity, "murelin", {"server"}));
    ASSERT_TRUE(testing::wait_until([&] { return link->status() != LinkStatus::PENDING; }, 15s)) << server.log_tail();
    ASSERT_EQ(link->status(), LinkStatus::ACTIVE) << server.log_tail();
    EXPECT_EQ(link->tries(), c.tries);
    EXPECT_EQ(c.fault.load(), 0);
    auto receipt = link->request("/murelin", Value(), 15);
    EXPECT_TRUE(testing::wait_until([&] { return receipt->status() == RequestStatus::READY; }, 20s))
        << receipt->failure() << "\n" << server.log_tail();
    link->teardown();
  }
}

// A 3 MB response, several resource segments, each way.
TEST_F(ReferenceInterop, LargeResponseFromOurNodeToReferenceClient) {
  Reticulum node(testing::client_config_dir(port));
  Identity identity = Identity::generate();
  auto destination = node.inbound_destination(identity, "murelin", {"server"});
  node.register_request_handler(
      destination, "/murelin",
      [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
        Bytes body = random_bytes(static_cast<std::size_t>(data.get("size")->as_int()));
        std::string digest = to_hex(sha256(body));
        return Value(Map{{"body", Value(std::move(body))}, {"sha256", Value(digest)}});
      },
      RequestPolicy::ALLOW_ALL);
  node.announce(destination);
  ReferenceProcess client(*checkout, testing::kLargeClientScript,
                          {testing::reference_config_dir(false, port).string(), to_hex(destination->hash()), "3000000"});
  auto line = client.read_line(240s);
  ASSERT_TRUE(line) << client.log_tail();
  auto outcome = nlohmann::json::parse(*line);
  EXPECT_EQ(outcome["status"], 4) << *line << "\n" << client.log_tail();
  EXPECT_EQ(outcome["length"], 3000000) << *line;
  EXPECT_EQ(outcome["intact"], true) << *line;
}

// Fetches a 3 MB response (three segments) from a reference node, `repeats` times on one link.
void fetch_large_responses_from_reference(const std::filesystem::path& checkout, int port, int repeats) {
  ReferenceProcess server(checkout, testing::kServerScript, {testing::reference_config_dir(false, port).string()});
  auto hash_line = server.read_line(30s);
  ASSERT_TRUE(hash_line) << server.log_tail();
  Bytes hash = from_hex(*hash_line);
  Reticulum node(testing::client_config_dir(port));
  node.request_path(hash);
  ASSERT_TRUE(testing::wait_until([&] { return node.has_path(hash); }, 30s)) << server.log_tail();
  auto link = node.establish_link(node.outbound_destination(*node.recall_identity(hash), "murelin", {"server"}));
  ASSERT_TRUE(testing::wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 20s)) << server.log_tail();
  for (int i = 0; i < repeats; ++i) {
    SCOPED_TRACE(::testing::Message() << "transfer " << i + 1);
    auto receipt = link->request("/murelin", Value(Map{{"size", Value(3000000)}}), 60);
    ASSERT_TRUE(testing::wait_until([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; }, 180s));
    ASSERT_EQ(receipt->status(), RequestStatus::READY) << receipt->failure() << "\n" << server.log_tail();
    // response() returns a copy: keep it, or body would point into a destroyed temporary.
    const std::optional<Value> response = receipt->response();
    const Bytes& body = response->get("body")->as_bytes();
    EXPECT_EQ(body.size(), 3000000u);
    EXPECT_EQ(to_hex(sha256(body)), response->get("sha256")->as_text());
    EXPECT_TRUE(testing::wait_until([&] { return node.resource_bytes_in_use() == 0; }));
  }
  link->teardown();
}

TEST_F(ReferenceInterop, LargeResponseFromReferenceNodeToOurClient) {
  fetch_large_responses_from_reference(*checkout, port, 1);
}

// Under load the reference sender can drop our first part request of a later segment; the
// transfer must recover within the sender's few seconds of re-advertising.
TEST_F(ReferenceInterop, LargeResponsesFromReferenceNodeUnderCpuLoad) {
  BusyLoops load(2);
  fetch_large_responses_from_reference(*checkout, port, 3);
}

// Resources that answer no request, with and without metadata, both ways between our node and a
// reference node: the reference takes ours and sends each back reversed with its metadata.
TEST_F(ReferenceInterop, ResourcesWithMetadataBothWaysWithReferenceNode) {
  ReferenceProcess server(*checkout, testing::kResourceEchoScript, {testing::reference_config_dir(false, port).string()});
  auto hash_line = server.read_line(30s);
  ASSERT_TRUE(hash_line) << server.log_tail();
  Bytes hash = from_hex(*hash_line);
  Reticulum node(testing::client_config_dir(port));
  node.request_path(hash);
  ASSERT_TRUE(testing::wait_until([&] { return node.has_path(hash); }, 30s)) << server.log_tail();
  auto remote = node.outbound_destination(*node.recall_identity(hash), "murelin", {"server"});
  std::mutex mutex;
  std::vector<std::pair<Bytes, std::optional<Value>>> received;
  remote->set_resource_handler([&](const std::shared_ptr<Link>&, const Bytes& data, const std::optional<Value>& metadata) {
    std::lock_guard lock(mutex);
    received.emplace_back(data, metadata);
  });
  auto link = node.establish_link(remote);
  ASSERT_TRUE(testing::wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 20s)) << server.log_tail();
  struct Case {
    std::size_t size;
    std::optional<Value> metadata;
    std::string metadata_json;  // as the reference script prints it
  };
  for (const Case& c : {Case{1000, std::nullopt, "null"},
                        Case{2500000, Value(Map{{"name", Value("sites.json")}, {"raw", Value(Bytes{1, 2})}}),
                             R"({"name":"sites.json","raw":{"bin":"0102"}})"}}) {
    SCOPED_TRACE(::testing::Message() << c.size);
    Bytes body = random_bytes(c.size);
    auto sent = link->send_resource(body, c.metadata);
    ASSERT_TRUE(testing::wait_until([&] { return sent->status() != ResourceStatus::SENDING; }, 120s));
    ASSERT_EQ(sent->status(), ResourceStatus::COMPLETE) << sent->failure() << "\n" << server.log_tail();
    auto line = server.read_line(30s);
    ASSERT_TRUE(line) << server.log_tail();
    auto seen = nlohmann::json::parse(*line);
    EXPECT_EQ(seen["length"], c.size) << *line;
    EXPECT_EQ(seen["sha256"], to_hex(sha256(body))) << *line;
    EXPECT_EQ(seen["metadata"], nlohmann::json::parse(c.metadata_json)) << *line;
    ASSERT_TRUE(testing::wait_until([&] {
      std::lock_guard lock(mutex);
      return !received.empty();
    }, 120s)) << server.log_tail();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(received.front().first == Bytes(body.rbegin(), body.rend()));
    EXPECT_EQ(received.front().second, c.metadata);
    received.clear();
  }
  link->teardown();
}

// Interface access codes computed the same way on both sides: the reference transport node only
// hears our node when they match.
TEST(ReferenceInteropAccessCodes, OurNodeIsHeardOnlyWithTheRightPassphrase) {
  auto checkout = testing::reference_checkout();
  if (!checkout) GTEST_SKIP() << "MURELIN_RNS_REFERENCE does not name a reference checkout";
  const std::string codes = "    network_name = murelin-net\n    passphrase = murelin-pass\n";
  int port = testing::free_loopback_port();
  ReferenceProcess transport(*checkout, testing::kTransportScript,
                             {testing::reference_config_dir(true, port, codes).string()});
  ASSERT_EQ(transport.read_line(30s), "ready") << transport.log_tail();
  ReferenceProcess server(*checkout, testing::kServerScript, {testing::reference_config_dir(false, port, codes).string()});
  auto hash_line = server.read_line(30s);
  ASSERT_TRUE(hash_line) << server.log_tail();
  Bytes hash = from_hex(*hash_line);
  auto client_with = [&](const std::string& extra) {
    return testing::make_config_dir("  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                    "    target_host = 127.0.0.1\n    target_port = " + std::to_string(port) + "\n" + extra);
  };
  {
    Reticulum wrong(client_with("    network_name = murelin-net\n    passphrase = wrong\n"));
    wrong.request_path(hash);
    EXPECT_FALSE(testing::wait_until([&] { return wrong.has_path(hash); }, 5s));
  }
  Reticulum right(client_with(codes));
  right.request_path(hash);
  ASSERT_TRUE(testing::wait_until([&] { return right.has_path(hash); }, 30s)) << transport.log_tail();
  auto link = right.establish_link(right.outbound_destination(*right.recall_identity(hash), "murelin", {"server"}));
  ASSERT_TRUE(testing::wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 20s));
  auto receipt = link->request("/murelin", Value("ping"), 15);
  ASSERT_TRUE(testing::wait_until([&] { return receipt->status() == RequestStatus::READY; }, 20s));
  EXPECT_EQ(*receipt->response()->get("echo"), Value("ping"));
  link->teardown();
}

}  // namespace
}  // namespace murelin::rns
