// AutoInterface between two of our nodes, each in a network namespace of its own joined by a veth
// pair: they find each other by multicast discovery on their IPv6 link-local addresses with no
// other interface configured, then carry announces, a link and a resource; a device's carrier
// follows its multicast echo, and a new link-local address is followed. Needs root (to make
// the namespaces); skipped otherwise (failed under CI=true). Nothing leaves the two namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>

#include "mesh/rns/auto_interface.h"
#include "mesh/rns/crypto.h"
#include "mesh/rns/nodes.h"
#include "mesh/rns/reference_nodes.h"
#include "mesh/rns/reticulum.h"
#include "support/private_network.h"

namespace murelin::rns {
namespace {

using namespace std::chrono_literals;
using testing::make_config_dir;
using testing::wait_until;
namespace testing_support = ::murelin::testing;

class AutoInterfaceNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    for (auto& space : spaces) {
      space = testing_support::NetworkNamespace::create(&why);
      if (!space) MURELIN_CANNOT_RUN("needs root and iproute2 to make network namespaces: " + why);
    }
    // The pair is made inside the first namespace with its other end moved into the second at
    // once, so no device ever appears in the machine's own network.
    ASSERT_TRUE(spaces[0]->ip("link add " + devices[0] + " type veth peer name " + devices[1] + " netns " +
                              std::to_string(spaces[1]->thread_id())));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(spaces[i]->ip("link set " + devices[i] + " up"));
    // The link-local addresses are usable once duplicate address detection is done.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(wait_until([&] {
        std::string addresses = spaces[i]->ip_output("-6 addr show dev " + devices[i]);
        return addresses.find("fe80") != std::string::npos && addresses.find("tentative") == std::string::npos;
      }, 10s));
    }
  }

  void TearDown() override {
    nodes[0].reset();
    nodes[1].reset();
  }

  static std::filesystem::path auto_config_dir() {
    return make_config_dir("  [[Default Interface]]\n    type = AutoInterface\n    enabled = yes\n"
                           "    group_id = murelin-test\n");
  }

  // Runs what inside namespace i: sockets, threads and processes made there belong to that
  // namespace.
  void inside(int i, const std::function<void()>& what) { spaces[i]->run(what); }

  void start_node(int i) {
    inside(i, [&] { nodes[i] = std::make_unique<Reticulum>(auto_config_dir()); });
    ASSERT_TRUE(nodes[i]);
  }

  // Declared first, destroyed last: the nodes go before their namespaces.
  std::array<std::unique_ptr<testing_support::NetworkNamespace>, 2> spaces;
  const std::array<std::string, 2> devices = {"mra", "mrb"};
  std::array<std::unique_ptr<Reticulum>, 2> nodes;
};

TEST_F(AutoInterfaceNodes, PeersFindEachOtherAndCarryALinkAndAResource) {
  start_node(0);
  start_node(1);
  auto identity = Identity::generate();
  auto server = nodes[0]->inbound_destination(identity, "murelin", {"server"});
  nodes[0]->register_request_handler(
      server, "/murelin",
      [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
        return Value(Bytes(static_cast<std::size_t>(data.as_int()), 0x5A));
      },
      RequestPolicy::ALLOW_ALL);
  // Each node gains one peer interface besides its AutoInterface.
  for (auto& node : nodes) ASSERT_TRUE(wait_until([&] { return node->interfaces().size() == 2; }, 15s));
  nodes[0]->announce(server);
  ASSERT_TRUE(wait_until([&] { return nodes[1]->has_path(server->hash()); }, 10s));
  EXPECT_EQ(nodes[1]->hops_to(server->hash()), 1);
  auto link = nodes[1]->establish_link(nodes[1]->outbound_destination(*nodes[1]->recall_identity(server->hash()), "murelin", {"server"}));
  ASSERT_TRUE(wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 15s));
  auto receipt = link->request("/murelin", Value(300000), 30);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }, 30s));
  EXPECT_EQ(receipt->response()->as_bytes(), Bytes(300000, 0x5A));
  link->teardown();
}

// The device's own discovery, heard back through multicast, shows its carrier: gone while the
// device is down, back once it is up again.
TEST_F(AutoInterfaceNodes, CarrierFollowsTheMulticastEcho) {
  start_node(0);
  std::shared_ptr<AutoInterface> automatic;
  for (const auto& interface : nodes[0]->interfaces()) {
    if (auto found = std::dynamic_pointer_cast<AutoInterface>(interface)) automatic = found;
  }
  ASSERT_TRUE(automatic);
  auto has_carrier = [&] {
    auto list = automatic->devices_with_carrier();
    return std::find(list.begin(), list.end(), devices[0]) != list.end();
  };
  EXPECT_TRUE(wait_until(has_carrier, 10s));
  ASSERT_TRUE(spaces[0]->ip("link set " + devices[0] + " down"));
  EXPECT_TRUE(wait_until([&] { return !has_carrier(); }, 15s));
  ASSERT_TRUE(spaces[0]->ip("link set " + devices[0] + " up"));
  EXPECT_TRUE(wait_until(has_carrier, 20s));
}

// A node whose device changes its link-local address moves to the new one: its peer comes to
// know it by that address, and a link over it still works.
TEST_F(AutoInterfaceNodes, NewLinkLocalAddressIsFollowed) {
  start_node(0);
  start_node(1);
  auto peers_of = [&](int i) {
    for (const auto& interface : nodes[i]->interfaces()) {
      if (auto automatic = std::dynamic_pointer_cast<AutoInterface>(interface)) return automatic->peer_addresses();
    }
    return std::vector<std::string>{};
  };
  ASSERT_TRUE(wait_until([&] { return peers_of(1).size() == 1; }, 15s));
  const std::string moved = "fe80::4d:7572:656c:696e";
  ASSERT_TRUE(spaces[0]->ip("addr flush dev " + devices[0] + " scope link"));
  ASSERT_TRUE(spaces[0]->ip("addr add " + moved + "/64 dev " + devices[0] + " nodad"));
  ASSERT_TRUE(wait_until([&] {
    auto peers = peers_of(1);
    return std::find(peers.begin(), peers.end(), moved) != peers.end();
  }, 20s));
  auto identity = Identity::generate();
  auto server = nodes[0]->inbound_destination(identity, "murelin", {"server"});
  nodes[0]->register_request_handler(
      server, "/murelin",
      [](const std::string&, const Value&, const Bytes&, const Bytes&, const std::optional<Identity>&, double) { return Value(1); },
      RequestPolicy::ALLOW_ALL);
  nodes[0]->announce(server);
  ASSERT_TRUE(wait_until([&] { return nodes[1]->has_path(server->hash()); }, 10s));
  auto link = nodes[1]->establish_link(nodes[1]->outbound_destination(*nodes[1]->recall_identity(server->hash()), "murelin", {"server"}));
  EXPECT_TRUE(wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 15s));
  link->teardown();
}

// A reference node with its own AutoInterface in the other namespace: discovery, path, link and
// a response of several hundred resource parts, when MURELIN_RNS_REFERENCE names a checkout.
TEST_F(AutoInterfaceNodes, ReferenceNodeIsFoundAndAnswers) {
  auto checkout = testing::reference_checkout();
  if (!checkout) GTEST_SKIP() << "MURELIN_RNS_REFERENCE does not name a reference checkout";
  std::unique_ptr<testing::ReferenceProcess> server;
  inside(0, [&] {
    server = std::make_unique<testing::ReferenceProcess>(*checkout, testing::kServerScript,
                                                         std::vector<std::string>{auto_config_dir().string()});
  });
  ASSERT_TRUE(server);
  auto hash_line = server->read_line(30s);
  ASSERT_TRUE(hash_line) << server->log_tail();
  Bytes hash = from_hex(*hash_line);
  start_node(1);
  nodes[1]->request_path(hash);
  ASSERT_TRUE(wait_until([&] { return nodes[1]->has_path(hash); }, 30s)) << server->log_tail();
  auto link = nodes[1]->establish_link(nodes[1]->outbound_destination(*nodes[1]->recall_identity(hash), "murelin", {"server"}));
  ASSERT_TRUE(wait_until([&] { return link->status() == LinkStatus::ACTIVE; }, 20s)) << server->log_tail();
  auto receipt = link->request("/murelin", Value(Map{{"size", Value(600000)}}), 60);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; }, 120s));
  ASSERT_EQ(receipt->status(), RequestStatus::READY) << server->log_tail();
  // response() returns a copy: keep it, or body would point into a destroyed temporary.
  const std::optional<Value> response = receipt->response();
  const Bytes& body = response->get("body")->as_bytes();
  EXPECT_EQ(body.size(), 600000u);
  EXPECT_EQ(to_hex(sha256(body)), response->get("sha256")->as_text());
  link->teardown();
}

}  // namespace
}  // namespace murelin::rns
