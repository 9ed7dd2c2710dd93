// Link establishment through lost packets, seen from the answering side: a link request that
// comes again is the same link and is proved again, byte for byte.
#include <gtest/gtest.h>

#include "mesh/rns/crypto.h"
#include "mesh/rns/destination.h"
#include "mesh/rns/link.h"
#include "mesh/rns/log.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/transport.h"

namespace murelin::rns {
namespace {

class RecordingInterface : public Interface {
 public:
  RecordingInterface() : Interface("recording") {}
  bool online() const override { return true; }
  std::size_t hw_mtu() const override { return 500; }
  void send(Bytes packet) override { sent.push_back(std::move(packet)); }
  void start() override {}
  void stop() override {}
  std::vector<Bytes> sent;
};

TEST(LinkTries, RepeatedLinkRequestIsProvedAgainAsTheSameLink) {
  auto transport = Transport::create(std::make_shared<Log>(0));
  auto interface = std::make_shared<RecordingInterface>();
  transport->add_interface(interface);
  auto destination = std::make_shared<Destination>(Identity::generate(), Direction::IN, DestinationType::SINGLE,
                                                   "murelin", std::vector<std::string>{"server"});
  transport->register_destination(destination);

  Packet request;
  request.packet_type = PacketType::LINKREQUEST;
  request.destination_type = DestinationType::SINGLE;
  request.destination_hash = destination->hash();
  request.data = concat(x25519_public(x25519_generate_private()), ed25519_public(ed25519_generate_seed()),
                        link_signalling_bytes(500));
  const Bytes raw = request.pack();
  transport->inbound(raw, interface);
  transport->inbound(raw, interface);

  // Two proofs, both of the one link: the same id and the same responder key (a second link
  // would carry a key of its own).
  ASSERT_EQ(interface->sent.size(), 2u);
  auto first = Packet::parse(interface->sent[0]);
  auto second = Packet::parse(interface->sent[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->packet_type, PacketType::PROOF);
  EXPECT_EQ(first->context, context::LRPROOF);
  EXPECT_EQ(first->destination_hash, link_id_from_request(request));
  EXPECT_EQ(interface->sent[0], interface->sent[1]);
  transport->stop();
}

}  // namespace
}  // namespace murelin::rns
