// Untrusted input: whatever arrives from an interface is parsed without crashing, hanging or
// growing memory without bound, and the tables stay within their capacity.
#include <gtest/gtest.h>

#include <random>

#include "base/errors.h"
#include "mesh/rns/announce.h"
#include "mesh/rns/hdlc.h"
#include "mesh/rns/msgpack_codec.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/request.h"
#include "mesh/rns/tables.h"
#include "mesh/rns/token.h"
#include "mesh/rns/transport.h"
#include "mesh/rns/vectors.h"

namespace murelin::rns {
namespace {

class RecordingInterface : public Interface {
 public:
  RecordingInterface() : Interface("recording") {}
  bool online() const override { return true; }
  std::size_t hw_mtu() const override { return 8192; }
  void send(Bytes packet) override { sent.push_back(std::move(packet)); }
  void start() override {}
  void stop() override {}
  std::vector<Bytes> sent;
};

Bytes random_bytes_of(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Valid packets of every kind from the vectors, to mutate.
std::vector<Bytes> seed_packets() {
  const auto& v = testing::vectors();
  return {testing::hex(v["announce"]["packet_raw"]),       testing::hex(v["announce_app_data"]["packet_raw"]),
          testing::hex(v["ratchet"]["announce_packet_raw"]), testing::hex(v["link"]["link_request_packet_raw"]),
          testing::hex(v["link"]["link_proof_packet_raw"]),  testing::hex(v["link"]["rtt_packet_raw"]),
          testing::hex(v["link"]["keepalive_initiator_raw"]), testing::hex(v["request_response"]["request_packet_raw"]),
          testing::hex(v["path_request"]["packet_raw"]),     testing::hex(v["path_request"]["packet_raw_from_transport_node_example"]),
          testing::hex(v["single_packet"]["packet_raw"]),    testing::hex(v["single_packet"]["implicit_proof_packet_raw"])};
}

TEST(RnsRobustness, RandomAndMutatedPacketsThroughTheInboundPipeline) {
  auto log = std::make_shared<Log>(LOG_CRITICAL);
  auto transport = Transport::create(log);
  auto interface = std::make_shared<RecordingInterface>();
  transport->add_interface(interface);
  Identity identity = Identity::from_private_key(testing::hex(testing::vectors()["identity"]["private_key"]));
  auto ours = std::make_shared<Destination>(identity, Direction::IN, DestinationType::SINGLE, "murelin", std::vector<std::string>{"server"});
  transport->register_destination(ours);
  std::mt19937 rng(20260101);
  auto seeds = seed_packets();
  for (int i = 0; i < 20000; ++i) {
    Bytes raw;
    if (i % 3 == 0) {
      raw = random_bytes_of(rng, rng() % 600);
    } else {
      raw = seeds[rng() % seeds.size()];
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !raw.empty(); ++e) {
        switch (rng() % 3) {
          case 0: raw[rng() % raw.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          case 1: raw.resize(rng() % (raw.size() + 1)); break;
          default: raw.insert(raw.begin() + static_cast<long>(rng() % (raw.size() + 1)), static_cast<std::uint8_t>(rng()));
        }
      }
      if (!raw.empty() && rng() % 2) raw[1] = static_cast<std::uint8_t>(rng() % 4);  // keep hops plausible
    }
    transport->inbound(raw, interface);
  }
  // The untouched seeds still work: the link request got a proof and the path request an answer.
  transport->inbound(seeds[3], interface);
  transport->inbound(testing::hex(testing::vectors()["path_request"]["packet_raw"]), interface);
  EXPECT_FALSE(interface->sent.empty());
  transport->stop();
}

TEST(RnsRobustness, ParsersRejectGarbage) {
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    Bytes raw = random_bytes_of(rng, rng() % 300);
    if (auto packet = Packet::parse(raw)) {
      EXPECT_LE(packet->data.size(), raw.size());
      packet->packet_type = PacketType::ANNOUNCE;
      validate_announce(*packet);
    }
    try {
      unpack_value(raw);
    } catch (const ValueError&) {
    }
    unpack_request(raw);
    unpack_response(raw);
    Token(Bytes(64, 1)).decrypt(raw);
  }
}

TEST(RnsRobustness, MsgpackLimits) {
  Bytes deep(1000, 0x91);  // an array in an array in ...
  deep.push_back(0xC0);
  EXPECT_THROW(unpack_value(deep), ValueError);
  EXPECT_THROW(unpack_value(Bytes{0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}), ValueError);  // claims 4 billion items
  EXPECT_THROW(unpack_value(Bytes{0xC6, 0x7F, 0xFF, 0xFF, 0xFF}), ValueError);        // bin longer than the input
  EXPECT_THROW(unpack_value(Bytes{0xC0, 0xC0}), ValueError);                          // trailing bytes
  EXPECT_THROW(unpack_value(Bytes{0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ValueError);  // > int64
  EXPECT_THROW(unpack_value(Bytes{0xD4, 0x01, 0x02}), ValueError);                    // ext type
  EXPECT_THROW(unpack_value(Bytes{}), ValueError);
  EXPECT_EQ(unpack_value(Bytes{0xCA, 0x3E, 0x80, 0x00, 0x00}), Value(0.25));          // float32 accepted
  EXPECT_EQ(unpack_value(Bytes{0x81, 0x01, 0xC3}), Value(Map{{"1", Value(true)}}));   // integer key as text

  // A map far wider than any the protocol uses is refused rather than decoded in quadratic time.
  auto wide_map = [](std::uint16_t entries) {
    Bytes packed{0xDE, static_cast<std::uint8_t>(entries >> 8), static_cast<std::uint8_t>(entries & 0xFF)};
    for (std::uint16_t i = 0; i < entries; ++i) {
      packed.insert(packed.end(), {0xCD, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF), 0xC0});
    }
    return packed;
  };
  EXPECT_EQ(unpack_value(wide_map(1024)).as_map().size(), 1024u);
  EXPECT_THROW(unpack_value(wide_map(40000)), ValueError);
}

TEST(RnsRobustness, FloatsStayFloatsThroughARoundTrip) {
  // A whole-numbered float (here one beyond the signed 64-bit range) is packed as float64, as
  // the reference packs floats, and reads back as the same float.
  for (double d : {9.2e18, 2.0, -3.0, 0.0, 1.5, 1e300}) {
    Bytes packed = pack_value(Value(d));
    ASSERT_EQ(packed.size(), 9u) << d;
    EXPECT_EQ(packed[0], 0xCB) << d;
    EXPECT_EQ(unpack_value(packed), Value(d)) << d;
  }
  Bytes found{0x92, 0xCA, 0x5F, 0x00, 0xD0, 0x92, 0xCA, 0x00, 0x00, 0xD0, 0xFF};  // found by the fuzzer
  Value value = unpack_value(found);
  EXPECT_EQ(unpack_value(pack_value(value)), value);
}

TEST(RnsRobustness, HdlcBuffersStayBounded) {
  HdlcDeframer deframer(500);
  std::vector<Bytes> got;
  auto keep = [&](Bytes p) { got.push_back(std::move(p)); };
  Bytes flood(100000, 0x41);
  flood.insert(flood.begin(), HDLC_FLAG);
  deframer.feed(flood, keep);   // never closed: dropped, not kept
  Bytes small(10, 0x42);
  deframer.feed(hdlc_frame(small), keep);  // too short to be a packet
  Bytes good(100, 0x43);
  good[5] = HDLC_FLAG;
  good[6] = HDLC_ESC;
  deframer.feed(hdlc_frame(good), keep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], good);
  // Split across reads, byte by byte.
  for (std::uint8_t b : hdlc_frame(good)) deframer.feed(ByteView(&b, 1), keep);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], good);
}

TEST(RnsRobustness, TablesEvictTheirOldestEntries) {
  PathTable paths(8);
  IdentityTable identities(8);
  Identity identity = Identity::generate();
  for (int i = 0; i < 20; ++i) {
    Bytes hash(16, static_cast<std::uint8_t>(i));
    PathEntry entry;
    entry.hops = 1;
    entry.learned = i;
    entry.expires = 1e9;
    entry.random_blobs = {make_random_hash(1000 + i)};
    paths.offer(hash, entry, 1000 + i, i);
    identities.remember(hash, KnownIdentity{identity, {}, {}, static_cast<double>(i)});
  }
  EXPECT_EQ(paths.size(), 8u);
  EXPECT_FALSE(paths.find(Bytes(16, 0)));
  EXPECT_TRUE(paths.find(Bytes(16, 19)));
  EXPECT_FALSE(identities.find(Bytes(16, 0)));
  EXPECT_TRUE(identities.find(Bytes(16, 19)));

  HashFilter filter(4);
  for (int i = 0; i < 12; ++i) filter.insert(Bytes(32, static_cast<std::uint8_t>(i)));
  EXPECT_FALSE(filter.contains(Bytes(32, 0)));
  EXPECT_TRUE(filter.contains(Bytes(32, 11)));
}

TEST(RnsRobustness, PathTableKeepsTheBetterPath) {
  PathTable paths;
  Bytes hash(16, 1);
  auto entry = [](std::uint8_t hops, std::uint64_t emitted, double now) {
    PathEntry e;
    e.hops = hops;
    e.learned = now;
    e.expires = now + 100;
    e.random_blobs = {make_random_hash(emitted)};
    return e;
  };
  EXPECT_TRUE(paths.offer(hash, entry(2, 100, 0), 100, 0));
  EXPECT_FALSE(paths.offer(hash, entry(3, 100, 1), 100, 1));  // longer and not newer
  EXPECT_TRUE(paths.offer(hash, entry(1, 101, 2), 101, 2));   // shorter and newer
  EXPECT_FALSE(paths.offer(hash, entry(1, 101, 3), 101, 3));  // not newer
  EXPECT_TRUE(paths.offer(hash, entry(4, 102, 4), 102, 4));   // longer but newer
  EXPECT_EQ(paths.find(hash)->hops, 4);
}

}  // namespace
}  // namespace murelin::rns
