// Requests and responses too large for one packet, travelling as resources between two of our
// nodes over loopback TCP: sizes from one packet to several segments, a request as a resource,
// the receiver's size limit, the memory of cancelled and stalled transfers, recovery from a part
// request the sender dropped, and resources with metadata that answer no request.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "mesh/rns/nodes.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns/test_hooks.h"
#include "support/sanitizer.h"

namespace murelin::rns {
namespace {

using testing::client_config_dir;
using testing::free_loopback_port;
using testing::server_config_dir;
using testing::wait_until;

// Bytes that do not compress (random) or do (repeated text).
Bytes make_body(std::size_t size, bool compressible) {
  Bytes out(size);
  std::mt19937 random(static_cast<unsigned>(size));
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = compressible ? static_cast<std::uint8_t>("site list entry "[i % 16]) : static_cast<std::uint8_t>(random());
  }
  return out;
}

class ResourceNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = free_loopback_port();
    server = std::make_unique<Reticulum>(server_config_dir(port));
    client = std::make_unique<Reticulum>(client_config_dir(port));
    identity = Identity::generate();
    destination = server->inbound_destination(*identity, "murelin", {"server"});
    server->register_request_handler(
        destination, "/murelin",
        [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&,
           double) -> Value {
          if (const Value* echo = data.get("echo")) return Value(Map{{"length", Value(static_cast<long long>(echo->as_bytes().size()))}});
          return Value(make_body(data.get("size")->as_int(), data.get("compressible")->as_bool()));
        },
        RequestPolicy::ALLOW_ALL);
    server->announce(destination);
  }

  // on_resource: the client's handler of resources the server sends without a request.
  std::shared_ptr<Link> open_link(ResourceHandler on_resource = nullptr) {
    EXPECT_TRUE(wait_until([&] { return client->has_path(destination->hash()); }));
    auto recalled = client->recall_identity(destination->hash());
    if (!recalled) return nullptr;
    auto remote = client->outbound_destination(*recalled, "murelin", {"server"});
    remote->set_resource_handler(std::move(on_resource));
    auto link = client->establish_link(remote);
    EXPECT_TRUE(wait_until([&] { return link->status() != LinkStatus::PENDING; }));
    EXPECT_EQ(link->status(), LinkStatus::ACTIVE);
    return link;
  }

  static Value ask(std::size_t size, bool compressible) {
    return Value(Map{{"size", Value(static_cast<long long>(size))}, {"compressible", Value(compressible)}});
  }

  bool nothing_held() {
    return wait_until([&] { return (!server || server->resource_bytes_in_use() == 0) && client->resource_bytes_in_use() == 0; },
                      std::chrono::seconds(10));
  }

  std::unique_ptr<Reticulum> server;
  std::unique_ptr<Reticulum> client;
  std::optional<Identity> identity;
  std::shared_ptr<Destination> destination;
};

TEST_F(ResourceNodes, ResponsesOfEverySizeArriveIntact) {
  auto link = open_link();
  ASSERT_TRUE(link);
  struct Case {
    std::size_t size;
    bool compressible;
  };
  // One packet; one segment; three segments (with hashmap updates), plain and compressed.
  for (Case c : {Case{1000, false}, Case{600 * 1000, false}, Case{3 * 1000 * 1000, false}, Case{3 * 1000 * 1000, true}}) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.compressible ? " compressible" : " random"));
    auto receipt = link->request("/murelin", ask(c.size, c.compressible), 30);
    ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(receipt->status(), RequestStatus::READY);
    ASSERT_TRUE(receipt->response()->is_bytes());
    EXPECT_TRUE(receipt->response()->as_bytes() == make_body(c.size, c.compressible));
    EXPECT_TRUE(nothing_held());
  }
}

TEST_F(ResourceNodes, TransferRecoversFromADroppedFirstPartRequest) {
  // The sender drops the first part request of a segment and advertises it again about once a
  // second, giving up after its fifth advertisement, as a busy reference sender does. A later
  // segment starts with the window (a dozen large parts or more) of the one before: a retry timer
  // sized for that window at an assumed rate would outlast the sender's patience.
  auto link = open_link();
  ASSERT_TRUE(link);
  for (std::uint64_t from_segment : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "dropped from segment " << from_segment);
    StackTestAccess::faults(*server).drop_first_part_request_from_segment = from_segment;
    auto receipt = link->request("/murelin", ask(2500 * 1000, false), 60);
    ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; },
                           std::chrono::seconds(60)));
    ASSERT_EQ(receipt->status(), RequestStatus::READY);
    EXPECT_TRUE(receipt->response()->as_bytes() == make_body(2500 * 1000, false));
    EXPECT_TRUE(nothing_held());
  }
}

TEST_F(ResourceNodes, ResourcesWithoutARequestTravelBothWaysWithTheirMetadata) {
  std::mutex mutex;
  std::vector<std::pair<Bytes, std::optional<Value>>> at_client;
  auto link = open_link([&](const std::shared_ptr<Link>&, const Bytes& data, const std::optional<Value>& metadata) {
    std::lock_guard lock(mutex);
    at_client.emplace_back(data, metadata);
  });
  ASSERT_TRUE(link);
  // Refused while the server's destination has no handler for them.
  auto refused = link->send_resource(make_body(5000, false));
  EXPECT_TRUE(wait_until([&] { return refused->status() == ResourceStatus::FAILED; }));
  // The server sends each one back reversed, with the metadata it came with.
  destination->set_resource_handler([](const std::shared_ptr<Link>& on, const Bytes& data, const std::optional<Value>& metadata) {
    on->send_resource(Bytes(data.rbegin(), data.rend()), metadata);
  });
  struct Case {
    std::size_t size;
    std::optional<Value> metadata;
  };
  // Small, none; one segment with a map; several segments, the metadata shifting every cut.
  for (const Case& c : {Case{1000, std::nullopt}, Case{300 * 1000, Value(Map{{"name", Value("sites.json")}, {"n", Value(3)}})},
                        Case{2500 * 1000, Value(std::string(5000, 'm'))}}) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.metadata ? " with metadata" : ""));
    Bytes body = make_body(c.size, false);
    auto sent = link->send_resource(body, c.metadata);
    ASSERT_TRUE(wait_until([&] { return sent->status() != ResourceStatus::SENDING; }, std::chrono::seconds(60)));
    EXPECT_EQ(sent->status(), ResourceStatus::COMPLETE) << sent->failure();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(mutex);
      return !at_client.empty();
    }, std::chrono::seconds(60)));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(at_client.front().first == Bytes(body.rbegin(), body.rend()));
    EXPECT_EQ(at_client.front().second, c.metadata);
    at_client.clear();
  }
  EXPECT_TRUE(nothing_held());
}

TEST_F(ResourceNodes, LargeRequestTravelsAsResource) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto receipt = link->request("/murelin", Value(Map{{"echo", Value(make_body(200000, false))}}), 30);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }, std::chrono::seconds(30)));
  EXPECT_EQ(receipt->response()->get("length")->as_int(), 200000);
}

TEST_F(ResourceNodes, OversizedAdvertisementIsRefused) {
  client->set_max_resource_size(100000);
  auto link = open_link();
  ASSERT_TRUE(link);
  auto receipt = link->request("/murelin", ask(600 * 1000, false), 60);
  // Refused at the advertisement: the request fails long before its time-out, nothing was taken in,
  // and the sender stops at once.
  EXPECT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::FAILED; }, std::chrono::seconds(10)));
  EXPECT_TRUE(nothing_held());
  auto small = link->request("/murelin", ask(50000, false), 30);
  EXPECT_TRUE(wait_until([&] { return small->status() == RequestStatus::READY; }, std::chrono::seconds(30)));
}

TEST_F(ResourceNodes, CancelledTransferFreesMemoryOnBothEnds) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto receipt = link->request("/murelin", ask(20 * 1000 * 1000, false), 30);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::RECEIVING; }, std::chrono::seconds(30)));
  EXPECT_GT(server->resource_bytes_in_use(), 0u);
  link->teardown();
  EXPECT_EQ(receipt->status(), RequestStatus::FAILED);
  EXPECT_TRUE(nothing_held());
}

TEST_F(ResourceNodes, StalledTransferTimesOutAndFreesMemory) {
  auto link = open_link();
  ASSERT_TRUE(link);
  // The sender prepares 20 MB before it advertises; instrumented builds take several times as long
  // for that, so the request's own time limit and the waits scale with them.
  const double scale = testing_support::kTimeScale;
  auto receipt = link->request("/murelin", ask(20 * 1000 * 1000, false), 3 * scale);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::RECEIVING; },
                         std::chrono::seconds(static_cast<int>(30 * scale))));
  server.reset();  // the sender vanishes mid-transfer
  EXPECT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::FAILED; },
                         std::chrono::seconds(static_cast<int>(15 * scale))));
  EXPECT_TRUE(nothing_held());
}

}  // namespace
}  // namespace murelin::rns
