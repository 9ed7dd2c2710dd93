#include "mesh/rns_client_repeats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mesh/loopback_peer.h"

namespace murelin::rns_client {
namespace {

using testing::LoopbackPeer;

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A peer whose answer takes a second to build, so a link can be lost before the answer begins.
class SlowPeer {
 public:
  SlowPeer()
      : peer_([](const std::string&, const Value&, const rns::Bytes&, const rns::Bytes&,
                 const std::optional<rns::Identity>&, double) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return Value("the answer");
        }) {
    auto identity = peer_.client()->recall_identity(rns::from_hex(peer_.hash_hex()));
    destination_ = peer_.client()->outbound_destination(*identity, "murelin", {"server"});
  }
  // Opens a link to the peer, waiting in quarter seconds up to limit.
  std::shared_ptr<rns::Link> open(double limit, const SleepFunction& sleep) {
    auto link = peer_.client()->establish_link(destination_);
    for (double slept = 0; slept < limit && link->status() == rns::LinkStatus::PENDING; slept += 0.25) sleep(0.25);
    return link;
  }

 private:
  LoopbackPeer peer_;
  std::shared_ptr<rns::Destination> destination_;
};

TEST(RequestWithRepeats, LinkLostBeforeTheAnswerBeganIsOpenedAnewWithinTheLimit) {
  SlowPeer peer;
  struct Case {
    bool can_reopen;
    rns::RequestStatus status;
    int tries;
  };
  for (const Case& c : {Case{true, rns::RequestStatus::READY, 2}, Case{false, rns::RequestStatus::FAILED, 1}}) {
    SCOPED_TRACE(c.can_reopen);
    std::shared_ptr<rns::Link> link = peer.open(15, real_sleep);
    ASSERT_EQ(link->status(), rns::LinkStatus::ACTIVE);
    const std::shared_ptr<rns::Link> first = link;
    double slept = 0;
    // The first link is lost at the first check, long before the peer's answer can begin.
    const SleepFunction sleep = [&](double seconds) {
      if (slept == 0) first->teardown();
      slept += seconds;
      real_sleep(seconds);
    };
    LinkOpener reopen;
    if (c.can_reopen) reopen = [&](double limit, const SleepFunction& s) { return peer.open(limit, s); };
    RepeatedRequest sent = request_with_repeats(link, "/murelin", Value(), 30, sleep, reopen);
    EXPECT_EQ(sent.receipt->status(), c.status);
    EXPECT_EQ(sent.tries, c.tries);
    EXPECT_EQ(first->status(), rns::LinkStatus::CLOSED);
    EXPECT_EQ(link != first, c.can_reopen);
    EXPECT_LT(slept, 30);
    if (c.status == rns::RequestStatus::READY) EXPECT_EQ(*sent.receipt->response(), Value("the answer"));
    link->teardown();
  }
}

}  // namespace
}  // namespace murelin::rns_client
