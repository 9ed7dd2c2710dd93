// Two of our nodes over loopback TCP: one with a TCPServerInterface, one connecting to it.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "mesh/rns/nodes.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns/test_hooks.h"

namespace murelin::rns {
namespace {

using testing::client_config_dir;
using testing::free_loopback_port;
using testing::server_config_dir;
using testing::wait_until;

// One server node and one client node, built anew for each test, so paths, links and the call
// count do not carry over. The client is declared after the server and is therefore destroyed
// before it.
class LoopbackNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = free_loopback_port();
    server = std::make_unique<Reticulum>(server_config_dir(port));
    client = std::make_unique<Reticulum>(client_config_dir(port));
    identity = Identity::generate();
    destination = server->inbound_destination(*identity, "murelin", {"server"});
    // The payload picks how the handler behaves, so a test steers the server from the client's
    // side: "silent" returns a null value, "fail" throws, and "size" n returns n letters, so
    // {"size": 3} gives "xxx". Anything else gets a map of what the handler was given, for the
    // test to compare with what the client sent.
    server->register_request_handler(
        destination, "/murelin",
        [this](const std::string& path, const Value& data, const Bytes& request_id, const Bytes& link_id,
               const std::optional<Identity>& remote, double requested_at) -> Value {
          // Counted before the payload is looked at, so silent and failing requests count too.
          ++calls;
          if (data.get("silent")) return Value();
          if (data.get("fail")) throw std::runtime_error("handler failure");
          if (const Value* size = data.get("size")) return Value(std::string(size->as_int(), 'x'));
          // "recent" is a bool rather than the time itself, as the test cannot know the exact
          // value: a time left at zero or counted from program start falls below the bound and
          // gives false.
          return Value(Map{{"status", Value(200)},
                           {"path", Value(path)},
                           {"echo", data},
                           {"request_id", Value(request_id)},
                           {"link_id", Value(link_id)},
                           {"identified", Value(remote.has_value())},
                           {"recent", Value(requested_at > 1.7e9)}});
        },
        RequestPolicy::ALLOW_ALL);
  }

  // Follows the client's way: path, identity, outbound destination, active link.
  std::shared_ptr<Link> open_link() {
    if (!client->has_path(destination->hash())) client->request_path(destination->hash());
    EXPECT_TRUE(wait_until([&] { return client->has_path(destination->hash()); }));
    auto recalled = client->recall_identity(destination->hash());
    EXPECT_TRUE(recalled);
    // EXPECT_TRUE does not end the function, and the ASSERT macros cannot be used in one that
    // returns a value, so callers get null here and must check for it.
    if (!recalled) return nullptr;
    auto remote = client->outbound_destination(*recalled, "murelin", {"server"});
    // The same identity with the same name parts has to give the server's own hash, so the names
    // here must match those in SetUp.
    EXPECT_EQ(remote->hash(), destination->hash());
    auto link = client->establish_link(remote);
    // Waits for the end of PENDING rather than for ACTIVE, so a link that closes fails the next
    // check at once instead of using up the whole wait. The link is returned even then: a caller's
    // null check does not prove it active.
    EXPECT_TRUE(wait_until([&] { return link->status() != LinkStatus::PENDING; }));
    EXPECT_EQ(link->status(), LinkStatus::ACTIVE);
    return link;
  }

  std::unique_ptr<Reticulum> server;
  std::unique_ptr<Reticulum> client;
  std::optional<Identity> identity;
  std::shared_ptr<Destination> destination;
  std::atomic<int> calls{0};
};

TEST_F(LoopbackNodes, AnnounceLinkRequestResponseTeardown) {
  // Announced before the client has connected: the announce must still reach it.
  server->announce(destination);
  ASSERT_TRUE(wait_until([&] { return client->has_path(destination->hash()); }));
  EXPECT_EQ(client->hops_to(destination->hash()), 1);
  auto link = open_link();
  ASSERT_TRUE(link);
  EXPECT_EQ(link->mtu(), 8192u);  // negotiated up to the TCP interface's MTU
  EXPECT_GT(link->rtt(), 0.0);

  Value payload(Map{{"method", Value("GET")}, {"path", Value("/api/sites")}, {"query", Value(Map{})},
                    {"body", Value(Map{})}, {"gateway_host", Value("")}});
  auto receipt = link->request("/murelin", payload, 10);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }));
  auto response = receipt->response();
  ASSERT_TRUE(response);
  EXPECT_EQ(*response->get("status"), Value(200));
  EXPECT_EQ(*response->get("path"), Value("/murelin"));
  EXPECT_EQ(*response->get("echo"), payload);
  EXPECT_EQ(*response->get("request_id"), Value(receipt->request_id()));
  EXPECT_EQ(*response->get("link_id"), Value(link->link_id()));
  EXPECT_EQ(*response->get("identified"), Value(false));
  EXPECT_EQ(*response->get("recent"), Value(true));

  // A second request on the same link, and an identified one.
  link->identify(Identity::generate());
  auto second = link->request("/murelin", Value(Map{{"n", Value(2)}}), 10);
  ASSERT_TRUE(wait_until([&] { return second->status() == RequestStatus::READY; }));
  EXPECT_EQ(*second->response()->get("identified"), Value(true));

  // The status is checked with no wait, so teardown has to close this end before it returns. A
  // request on the closed link still gives a receipt, already FAILED, rather than null or an
  // exception.
  link->teardown();
  EXPECT_EQ(link->status(), LinkStatus::CLOSED);
  EXPECT_EQ(link->request("/murelin", Value(), 10)->status(), RequestStatus::FAILED);
}

TEST_F(LoopbackNodes, ThrowingBackgroundJobsLeaveTheNodeRunning) {
  // Jobs that throw a standard exception and something else: both are logged, the worker goes
  // on with the next job and the node still answers requests on its worker thread.
  StackTestAccess::post_work(*server, [] { throw std::runtime_error("injected failure"); });
  // An int is not a std::exception, so a catch clause for that type alone would miss it, and an
  // exception that leaves a thread's function ends the program.
  StackTestAccess::post_work(*server, [] { throw 42; });
  std::atomic<bool> ran{false};
  StackTestAccess::post_work(*server, [&] { ran = true; });
  EXPECT_TRUE(wait_until([&] { return ran.load(); }));
  server->announce(destination);
  auto link = open_link();
  ASSERT_TRUE(link);
  auto receipt = link->request("/murelin", Value(Map{{"n", Value(1)}}), 10);
  EXPECT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }));
}

TEST_F(LoopbackNodes, PathRequestFindsUnannouncedDestination) {
  ASSERT_TRUE(wait_until([&] { return !client->interfaces().empty() && client->interfaces()[0]->online(); }));
  ASSERT_TRUE(wait_until([&] { return server->interfaces().size() == 2; }));  // the server and its one client
  EXPECT_FALSE(client->has_path(destination->hash()));
  EXPECT_FALSE(client->recall_identity(destination->hash()));
  client->request_path(destination->hash());
  ASSERT_TRUE(wait_until([&] { return client->has_path(destination->hash()); }));
  EXPECT_EQ(client->recall_identity(destination->hash())->public_key(), identity->public_key());
}

TEST_F(LoopbackNodes, RequestsThatGetNoAnswerFail) {
  auto link = open_link();
  ASSERT_TRUE(link);
  struct Case {
    const char* what;
    std::string path;
    Value payload;
  };
  std::vector<Case> cases = {
      {"handler returns null", "/murelin", Value(Map{{"silent", Value(true)}})},
      {"handler throws", "/murelin", Value(Map{{"fail", Value(true)}})},
      {"unknown path", "/elsewhere", Value()},
  };
  std::vector<std::shared_ptr<RequestReceipt>> receipts;
  // The three requests go out together on one link with a one-second timeout, so they run out side
  // by side; the five seconds below are the limit for noticing it.
  for (const auto& c : cases) receipts.push_back(link->request(c.path, c.payload, 1.0));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(wait_until([&] { return receipts[i]->status() == RequestStatus::FAILED; }, std::chrono::seconds(5)))
        << cases[i].what;
    // A null from the handler counts as no answer, not as an answer holding null.
    EXPECT_FALSE(receipts[i]->response()) << cases[i].what;
  }
  // The link stays usable.
  auto fine = link->request("/murelin", Value(Map{}), 10);
  EXPECT_TRUE(wait_until([&] { return fine->status() == RequestStatus::READY; }));
}

TEST_F(LoopbackNodes, RepeatedRequestIsServedOnceAndAnsweredOnce) {
  server->announce(destination);
  auto link = open_link();
  ASSERT_TRUE(link);
  struct Case {
    const char* what;
    bool client_loses_request;  // else the server loses its one-packet response
  };
  for (const Case& c : {Case{"lost request", true}, Case{"lost response", false}}) {
    SCOPED_TRACE(c.what);
    calls = 0;
    // The fault belongs on the node that sends the packet to be lost: the client for a request,
    // the server for a response.
    TransportFaults& faults = StackTestAccess::faults(c.client_loses_request ? *client : *server);
    faults.drop_link_context = c.client_loses_request ? context::REQUEST : context::RESPONSE;
    faults.drop_link_packets = 1;
    auto receipt = link->request("/murelin", Value(Map{{"n", Value(1)}}), 10);
    // The handler has run and its response is lost once the fault is used up.
    ASSERT_TRUE(wait_until([&] { return faults.drop_link_packets.load() == 0; }));
    // Time for a response that was not lost after all to show up. The pause is far below the
    // ten-second request timeout, so the receipt must still be SENT.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(receipt->status(), RequestStatus::SENT);
    ASSERT_TRUE(link->repeat_request(*receipt));
    ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }));
    EXPECT_EQ(*receipt->response()->get("request_id"), Value(receipt->request_id()));
    // A repeat of an answered request sends nothing, and the peer never ran the handler twice.
    EXPECT_FALSE(link->repeat_request(*receipt));
    // Time for a wrong second run to be counted. In the lost request round the repeat is the first
    // the handler sees; in the lost response round it has already run, so the repeat has to be
    // answered without it. Both end at one call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST_F(LoopbackNodes, SinglePacketsAreDeliveredAndProved) {
  std::mutex mutex;
  std::vector<Bytes> received;
  destination->set_packet_handler([&](const Bytes& data, const Bytes&) {
    std::lock_guard lock(mutex);
    received.push_back(data);
  });
  server->announce(destination);
  ASSERT_TRUE(wait_until([&] { return client->has_path(destination->hash()); }));
  auto remote = client->outbound_destination(*client->recall_identity(destination->hash()), "murelin", {"server"});
  auto unproved = client->send_packet(remote, to_bytes("first"));
  // The first packet must have arrived before proving is switched on, or it might be proved too
  // and the SENT check below would fail.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return received.size() == 1;
  }));
  destination->set_prove_all(true);
  auto proved = client->send_packet(remote, to_bytes("second"));
  EXPECT_TRUE(wait_until([&] { return proved->status() == PacketStatus::DELIVERED; }));
  EXPECT_EQ(unproved->status(), PacketStatus::SENT);
  // The proof leaves before the handler runs on the worker: wait for it rather than race it.
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return received.size() == 2;
  }));
  std::lock_guard lock(mutex);
  // Repeats the count as an ASSERT, because a failed wait above does not stop the test and
  // received[1] needs two entries.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1], to_bytes("second"));
  EXPECT_THROW(client->send_packet(remote, Bytes(ENCRYPTED_MDU + 1, 0)), ValueError);
}

TEST_F(LoopbackNodes, IdleLinkIsKeptAliveAndStillAnswers) {
  auto link = open_link();
  ASSERT_TRUE(link);
  // Longer than twice the keepalive interval: without keepalives both ends would call it stale.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(link->status(), LinkStatus::ACTIVE);
  // ACTIVE is the client's own view; an answer shows that the server kept the link as well.
  auto receipt = link->request("/murelin", Value(), 10);
  EXPECT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }));
}

TEST_F(LoopbackNodes, LinkToUnreachableDestinationCloses) {
  // An identity the server has no destination for, so the link request finds nobody to answer it.
  // establish_link still returns a link, PENDING until it gives up.
  auto stranger = Identity::generate();
  auto remote = client->outbound_destination(stranger, "murelin", {"server"});
  auto link = client->establish_link(remote);
  EXPECT_EQ(link->status(), LinkStatus::PENDING);
  EXPECT_TRUE(wait_until([&] { return link->status() == LinkStatus::CLOSED; }, std::chrono::seconds(20)));
}

TEST_F(LoopbackNodes, ServerSideLinkClosesWhenClientStops) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto receipt = link->request("/murelin", Value(), 10);
  ASSERT_TRUE(wait_until([&] { return receipt->status() == RequestStatus::READY; }));
  client.reset();
  // The accepted connection goes away with the client; the server forgets it.
  EXPECT_TRUE(wait_until([&] { return server->interfaces().size() == 1; }));
}

// extra lands at the end of the interface's own section, so its lines are written with the same
// four-space indent and closing newline as the settings before it.
std::string tcp_section(bool server, int port, const std::string& extra) {
  std::string p = std::to_string(port);
  return server ? "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n    listen_port = " + p + "\n" + extra
                : "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n    target_port = " + p + "\n" + extra;
}

// Whether a client node with client_extra finds an announced destination of a server node with
// server_extra; the client starts first, so it must keep trying to connect.
bool client_finds_server(const std::string& server_extra, const std::string& client_extra,
                         std::chrono::milliseconds limit = std::chrono::seconds(8)) {
  int port = free_loopback_port();
  Reticulum client(testing::make_config_dir(tcp_section(false, port, client_extra)));
  // Long enough for a first attempt to connect while nothing listens on the port yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Reticulum server(testing::make_config_dir(tcp_section(true, port, server_extra)));
  auto destination = server.inbound_destination(Identity::generate(), "murelin", {"server"});
  server.announce(destination);
  // A mismatch shows as a timeout, so for pairs expected to fail the limit is also how long the
  // wait takes.
  return wait_until([&] { return client.has_path(destination->hash()); }, limit);
}

TEST(RnsTcpInterfaces, ClientReconnectsUntilTheServerIsThere) { EXPECT_TRUE(client_finds_server("", "")); }

TEST(RnsTcpInterfaces, AccessCodesMustMatch) {
  const std::string ours = "    network_name = murelin-net\n    passphrase = murelin-pass\n";
  // The matching pair comes first: it shows the settings work, so the two failures below come from
  // the differing or absent codes.
  EXPECT_TRUE(client_finds_server(ours, ours));
  // The client connects within about a second; the announce would follow at once.
  EXPECT_FALSE(client_finds_server(ours, "    network_name = murelin-net\n    passphrase = other\n", std::chrono::seconds(3)));
  EXPECT_FALSE(client_finds_server(ours, "", std::chrono::seconds(3)));
}

}  // namespace
}  // namespace murelin::rns
