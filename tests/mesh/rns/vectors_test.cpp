// Every vector the reference implementation produced, re-derived by this stack.
#include <gtest/gtest.h>

#include "mesh/rns/announce.h"
#include "mesh/rns/auto_interface_address.h"
#include "mesh/rns/crypto.h"
#include "mesh/rns/destination.h"
#include "mesh/rns/hdlc.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/ifac.h"
#include "mesh/rns/link.h"
#include "mesh/rns/msgpack_codec.h"
#include "mesh/rns/packet.h"
#include "mesh/rns/proof.h"
#include "mesh/rns/request.h"
#include "mesh/rns/resource.h"
#include "mesh/rns/token.h"
#include "mesh/rns/vectors.h"

namespace murelin::rns {
namespace {

using testing::hex;
using testing::to_value;
using testing::vectors;

// at() throws for a missing section, where operator[] on a const Json would be undefined
// behaviour.
const testing::Json& V(const char* key) { return vectors().at(key); }

Identity vector_identity() { return Identity::from_private_key(hex(V("identity")["private_key"])); }

// Leaves packet_type at its default, so callers building a proof set it afterwards. The data goes
// in as given: callers encrypt it first where the context needs that, while keepalives, resource
// parts and proofs are passed without a further encryption step.
Packet link_packet(const Bytes& link_id, std::uint8_t ctx, Bytes data) {
  Packet p;
  p.destination_type = DestinationType::LINK;
  p.destination_hash = link_id;
  p.context = ctx;
  p.data = std::move(data);
  return p;
}

// A packet that does not parse is recorded as a failure but yields a default Packet, so the test
// goes on to its other checks instead of reading an empty optional.
Packet parse(const Bytes& raw) {
  auto p = Packet::parse(raw);
  EXPECT_TRUE(p.has_value());
  return p.value_or(Packet{});
}

TEST(RnsVectors, Constants) {
  const auto& c = V("constants");
  EXPECT_EQ(MTU, c["MTU"].get<std::size_t>());
  EXPECT_EQ(HEADER_MINSIZE, c["HEADER_MINSIZE"].get<std::size_t>());
  EXPECT_EQ(HEADER_MAXSIZE, c["HEADER_MAXSIZE"].get<std::size_t>());
  EXPECT_EQ(MDU, c["MDU"].get<std::size_t>());
  EXPECT_EQ(ENCRYPTED_MDU, c["Packet.ENCRYPTED_MDU"].get<std::size_t>());
  EXPECT_EQ(TOKEN_OVERHEAD, c["TOKEN_OVERHEAD"].get<std::size_t>());
  // The first argument is empty because these two destinations belong to no identity: their hashes
  // come from the name alone and are the same on each node.
  EXPECT_EQ(Destination::hash_for({}, "rnstransport", {"path", "request"}), hex(c["path_request_destination_hash"]));
  EXPECT_EQ(Destination::hash_for({}, "rnstransport", {"tunnel", "synthesize"}),
            hex(c["tunnel_synthesize_destination_hash"]));
  EXPECT_EQ(truncated_hash(to_bytes("/murelin")), hex(c["request_path_hash('/murelin')"]));
  // The JSON keys are MTUs written as text, hence the conversion; the key is also printed so that
  // a failure shows which MTU was wrong.
  for (auto it = c["link_mdu_for_mtu"].begin(); it != c["link_mdu_for_mtu"].end(); ++it) {
    EXPECT_EQ(link_mdu(std::stoul(it.key())), it.value().get<std::size_t>()) << it.key();
  }
  for (auto it = c["link_signalling_bytes"].begin(); it != c["link_signalling_bytes"].end(); ++it) {
    EXPECT_EQ(link_signalling_bytes(std::stoul(it.key())), hex(it.value())) << it.key();
  }
}

TEST(RnsVectors, IdentityAndDestination) {
  const auto& v = V("identity");
  Identity id = vector_identity();
  EXPECT_EQ(to_hex(id.x25519_public()), v["x25519_public"]);
  EXPECT_EQ(to_hex(id.ed25519_public()), v["ed25519_public"]);
  EXPECT_EQ(id.public_key(), hex(v["public_key"]));
  EXPECT_EQ(id.hash(), hex(v["identity_hash"]));
  EXPECT_EQ(Destination::name_hash("murelin", {"server"}), hex(v["name_hash"]));
  Destination destination(id, Direction::IN, DestinationType::SINGLE, "murelin", {"server"});
  EXPECT_EQ(destination.name(), v["full_name"]);
  EXPECT_EQ(destination.hash(), hex(v["destination_hash"]));
  EXPECT_EQ(prettyhexrep(destination.hash()), "<" + v["destination_hash"].get<std::string>() + ">");
}

TEST(RnsVectors, Announces) {
  Identity id = vector_identity();
  Bytes destination = hex(V("identity")["destination_hash"]);
  Bytes name_hash = hex(V("identity")["name_hash"]);
  for (const char* key : {"announce", "announce_app_data"}) {
    const auto& v = V(key);
    // The vectors record the random input, not the bytes used: the first 5 bytes of its SHA-256
    // are the random part. They join the timestamp in the random hash, from which emitted() reads
    // the time back below.
    Bytes random5 = slice(sha256(hex(v["random_input_urandom16"])), 0, 5);
    Bytes random_hash = make_random_hash(v["timestamp"].get<std::uint64_t>(), random5);
    EXPECT_EQ(random_hash, hex(v["random_hash"])) << key;
    // A null in the vectors stands for an announce without application data, which is empty bytes
    // both when built and when parsed.
    Bytes app_data = v["app_data"].is_null() ? Bytes{} : hex(v["app_data"]);
    Packet packet = make_announce(id, destination, name_hash, random_hash, app_data);
    EXPECT_EQ(packet.pack(), hex(v["packet_raw"])) << key;
    EXPECT_EQ(packet.hashable_part(), hex(v["hashable_part"])) << key;
    EXPECT_EQ(packet.hash(), hex(v["packet_hash"])) << key;
    auto parsed = validate_announce(parse(hex(v["packet_raw"])));
    ASSERT_TRUE(parsed) << key;
    EXPECT_EQ(parsed->identity.public_key(), id.public_key());
    EXPECT_EQ(parsed->app_data, app_data);
    EXPECT_EQ(parsed->emitted(), v["timestamp"].get<std::uint64_t>());
    // Any changed byte breaks it.
    Bytes tampered = hex(v["packet_raw"]);
    // With a 19-byte header and a 64-byte public key after it, byte 60 falls inside the key. The
    // packet therefore still parses and it is the validation that must refuse it.
    tampered[60] ^= 1;
    EXPECT_FALSE(validate_announce(parse(tampered))) << key;
  }
}

TEST(RnsVectors, TokenAndHkdf) {
  const auto& t = V("token");
  Token token(hex(t["key"]));
  // The IV is passed in so that the output can be compared byte for byte; a random one would give
  // a different token on each run.
  EXPECT_EQ(token.encrypt(hex(t["plaintext"]), hex(t["iv"])), hex(t["token"]));
  EXPECT_EQ(token.decrypt(hex(t["token"])), hex(t["plaintext"]));
  Bytes bad = hex(t["token"]);
  // Byte 20 lies just past the 16-byte IV, in the ciphertext, so the HMAC no longer matches.
  bad[20] ^= 1;
  EXPECT_FALSE(token.decrypt(bad));
  // 32 bytes cannot hold the 16-byte IV and the 32-byte HMAC, let alone a cipher block, so decrypt
  // has to give up on the length.
  EXPECT_FALSE(token.decrypt(slice(hex(t["token"]), 0, 32)));
  // The size follows from the plaintext length alone: padding fills up to the next 16-byte block,
  // then IV and HMAC add 48. For example, 20 bytes pad to 32 and give an 80-byte token.
  EXPECT_EQ(Token::token_size(hex(t["plaintext"]).size()), hex(t["token"]).size());
  const auto& k = V("hkdf");
  EXPECT_EQ(hkdf(k["length"].get<std::size_t>(), hex(k["ikm"]), hex(k["salt"])), hex(k["okm"]));
}

TEST(RnsVectors, IdentityEncryption) {
  const auto& v = V("identity_encrypt");
  Identity id = vector_identity();
  Bytes ephemeral = hex(v["ephemeral_x25519_private"]);
  EXPECT_EQ(x25519_public(ephemeral), hex(v["ephemeral_x25519_public"]));
  EXPECT_EQ(x25519_exchange(ephemeral, id.x25519_public()), hex(v["shared_secret"]));
  // The recipient's identity hash is the salt, so both sides must know it to reach the same
  // 64-byte key from the shared secret.
  EXPECT_EQ(hkdf(64, hex(v["shared_secret"]), id.hash()), hex(v["derived_key"]));
  // With no ratchet given, the exchange uses the identity's own X25519 key. Fixing the ephemeral
  // key and the IV makes the ciphertext reproducible.
  EXPECT_EQ(id.encrypt(hex(v["plaintext"]), std::nullopt, ephemeral, hex(v["iv"])), hex(v["ciphertext"]));
  EXPECT_EQ(id.decrypt(hex(v["ciphertext"])), hex(v["plaintext"]));
  EXPECT_FALSE(Identity::generate().decrypt(hex(v["ciphertext"])));
}

TEST(RnsVectors, Ratchet) {
  const auto& v = V("ratchet");
  Identity id = vector_identity();
  auto announce = validate_announce(parse(hex(v["announce_packet_raw"])));
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->ratchet, hex(v["ratchet_public"]));
  EXPECT_EQ(x25519_public(hex(v["ratchet_private"])), hex(v["ratchet_public"]));
  // The ratchet id is the first 10 bytes of the SHA-256 of the public key, so either side can
  // compute it without the private half.
  EXPECT_EQ(slice(sha256(hex(v["ratchet_public"])), 0, 10), hex(v["ratchet_id"]));
  // The ratchet's public key takes the place of the identity's own key in the exchange, which is
  // why decrypting needs the ratchet's private key passed along.
  Bytes ciphertext =
      id.encrypt(hex(v["encrypt_plaintext"]), hex(v["ratchet_public"]), hex(v["encrypt_ephemeral_private"]), hex(v["encrypt_iv"]));
  EXPECT_EQ(ciphertext, hex(v["ciphertext"]));
  EXPECT_EQ(id.decrypt(ciphertext, {hex(v["ratchet_private"])}), hex(v["encrypt_plaintext"]));
  EXPECT_FALSE(id.decrypt(ciphertext));  // only the ratchet key opens it
}

TEST(RnsVectors, LinkHandshake) {
  const auto& v = V("link");
  Identity id = vector_identity();
  Bytes destination = hex(V("identity")["destination_hash"]);
  Packet request;
  request.packet_type = PacketType::LINKREQUEST;
  request.destination_hash = destination;
  // The order is fixed: 32 bytes of X25519 key, 32 bytes of Ed25519 key, then the signalling bytes
  // that carry the MTU.
  request.data = concat(x25519_public(hex(v["initiator_x25519_private"])), ed25519_public(hex(v["initiator_ed25519_private"])),
                        link_signalling_bytes(v["mtu"].get<std::size_t>()));
  EXPECT_EQ(request.data, hex(v["request_data"]));
  EXPECT_EQ(request.pack(), hex(v["link_request_packet_raw"]));
  // The id is derived from the request packet, so both ends compute it without sending it. The
  // proof, the key derivation and the address of each later link packet below depend on it.
  Bytes link_id = link_id_from_request(parse(hex(v["link_request_packet_raw"])));
  EXPECT_EQ(link_id, hex(v["link_id"]));

  Bytes responder_public = x25519_public(hex(v["responder_x25519_private"]));
  // Signed with the destination's long-term identity over the link id and the responder's fresh
  // key, so the initiator knows that the key comes from the destination it asked for.
  Bytes proof_data = make_link_proof_data(id, link_id, responder_public, hex(v["signalling_bytes"]));
  EXPECT_EQ(proof_data, hex(v["proof_data"]));
  Packet proof = link_packet(link_id, context::LRPROOF, proof_data);
  proof.packet_type = PacketType::PROOF;
  EXPECT_EQ(proof.pack(), hex(v["link_proof_packet_raw"]));
  // Checked with an identity built from the public key only, as an initiator holds no private key
  // of the destination.
  EXPECT_TRUE(verify_link_proof_data(Identity::from_public_key(id.public_key()), link_id, proof_data));
  Bytes forged = proof_data;
  // The proof starts with a 64-byte signature, so byte 70 is in the responder's public key: this
  // checks that the key is covered by the signature, not merely that a damaged signature fails.
  forged[70] ^= 1;
  EXPECT_FALSE(verify_link_proof_data(id, link_id, forged));

  EXPECT_EQ(x25519_exchange(hex(v["responder_x25519_private"]), hex(v["initiator_x25519_public"])), hex(v["shared_secret"]));
  // The result is an optional and is dereferenced here without a check, so the vector's keys must
  // be valid ones.
  Bytes key = *derive_link_key(hex(v["responder_x25519_private"]), hex(v["initiator_x25519_public"]), link_id);
  EXPECT_EQ(key, hex(v["derived_key"]));
  // The same key from the other side: each end combines its own private key with the peer's public
  // one, and the link id goes into both derivations.
  EXPECT_EQ(derive_link_key(hex(v["initiator_x25519_private"]), responder_public, link_id), key);
  EXPECT_EQ(link_mdu(v["mtu"].get<std::size_t>()), v["mdu"].get<std::size_t>());

  Token token(key);
  Bytes rtt = pack_value(Value(v["rtt_seconds"].get<double>()));
  EXPECT_EQ(rtt, hex(v["rtt_plaintext"]));
  EXPECT_EQ(link_packet(link_id, context::LRRTT, token.encrypt(rtt, hex(v["rtt_iv"]))).pack(), hex(v["rtt_packet_raw"]));
  // Keepalives carry one plain byte, 0xFF from the initiator and 0xFE from the responder, so they
  // are not passed through the token as the packets around them are.
  EXPECT_EQ(link_packet(link_id, context::KEEPALIVE, {0xFF}).pack(), hex(v["keepalive_initiator_raw"]));
  EXPECT_EQ(link_packet(link_id, context::KEEPALIVE, {0xFE}).pack(), hex(v["keepalive_responder_raw"]));
  // The content is the link id itself, encrypted: a receiver can tell that the close came from a
  // holder of the link key and is meant for this link.
  EXPECT_EQ(link_packet(link_id, context::LINKCLOSE, token.encrypt(link_id, hex(v["linkclose_iv"]))).pack(),
            hex(v["linkclose_packet_raw"]));

  const auto& li = V("link_identify");
  Identity client = Identity::from_private_key(hex(li["client_private_key"]));
  EXPECT_EQ(client.public_key(), hex(li["client_public_key"]));
  EXPECT_EQ(client.hash(), hex(li["client_identity_hash"]));
  // The signature covers the link id as well as the key, which ties the identification to this
  // link; the same bytes would not verify on another one.
  Bytes identify = concat(client.public_key(), client.sign(concat(link_id, client.public_key())));
  EXPECT_EQ(identify, hex(li["plaintext"]));
  EXPECT_EQ(link_packet(link_id, context::LINKIDENTIFY, token.encrypt(identify, hex(li["iv"]))).pack(), hex(li["packet_raw"]));
}

TEST(RnsVectors, RequestAndResponse) {
  const auto& v = V("request_response");
  Token token(hex(V("link")["derived_key"]));
  Bytes link_id = hex(V("link")["link_id"]);
  EXPECT_EQ(truncated_hash(to_bytes(v["path"].get<std::string>())), hex(v["path_hash"]));
  Bytes plaintext = pack_request(v["timestamp"].get<double>(), v["path"], to_value(v["request_map"]));
  EXPECT_EQ(plaintext, hex(v["request_plaintext"]));
  Packet request = link_packet(link_id, context::REQUEST, token.encrypt(plaintext, hex(v["request_iv"])));
  EXPECT_EQ(request.pack(), hex(v["request_packet_raw"]));
  // The id is a hash of the packet that carries the request, ciphertext included. The same
  // plaintext encrypted with another IV would get another id, so it has to be taken from the
  // packet as sent.
  EXPECT_EQ(request.truncated_hash(), hex(v["request_id"]));
  auto unpacked = unpack_request(plaintext);
  ASSERT_TRUE(unpacked);
  EXPECT_EQ(unpacked->data, to_value(v["request_map"]));
  EXPECT_DOUBLE_EQ(unpacked->timestamp, v["timestamp"].get<double>());

  // The response repeats the request's id, which is how the requester matches it to what it asked.
  Bytes response = pack_response(hex(v["request_id"]), to_value(v["response_map"]));
  EXPECT_EQ(response, hex(v["response_plaintext"]));
  EXPECT_EQ(link_packet(link_id, context::RESPONSE, token.encrypt(response, hex(v["response_iv"]))).pack(),
            hex(v["response_packet_raw"]));
  auto back = unpack_response(*token.decrypt(parse(hex(v["response_packet_raw"])).data));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->request_id, hex(v["request_id"]));
  EXPECT_EQ(back->data, to_value(v["response_map"]));
}

// The pieces of a resource, each rebuilt from the vector's inputs.
TEST(RnsVectors, ResourcePieces) {
  const auto& v = V("resource");
  Token token(hex(V("link")["derived_key"]));
  Bytes link_id = hex(V("link")["link_id"]);
  EXPECT_EQ(parse(hex(v["request_packet_raw"])).truncated_hash(), hex(v["request_id"]));
  Bytes data = pack_response(hex(v["request_id"]), to_value(v["response_map"]));
  EXPECT_EQ(data, hex(v["data"]));
  Bytes compressed = bz2_compress(data);
  EXPECT_EQ(compressed.size() < data.size(), v["compressed"].get<bool>());
  // The compressed form is used only when it is strictly smaller; on a tie the data goes out as it
  // is.
  Bytes body = compressed.size() < data.size() ? compressed : data;
  Bytes random4 = slice(sha256(hex(v["prefix_random_input_urandom16"])), 0, 4);
  // Four random bytes go in front and the whole stream is encrypted once, before it is cut. The
  // parts are therefore slices of one token and cannot be decrypted singly.
  Bytes stream = token.encrypt(concat(random4, body), hex(v["iv"]));
  EXPECT_EQ(stream, hex(v["encrypted_stream"]));
  Bytes random_hash = slice(sha256(hex(v["random_hash_input_urandom16"])), 0, 4);
  EXPECT_EQ(random_hash, hex(v["random_hash"]));
  // The hash covers the uncompressed data, without the four-byte prefix, so a receiver can check
  // it only after decrypting and decompressing.
  Bytes hash = sha256(concat(data, random_hash));
  EXPECT_EQ(hash, hex(v["hash"]));
  // Computing the proof takes the full data as well as the hash; the hash alone, which is in the
  // advertisement, is not enough.
  EXPECT_EQ(sha256(concat(data, hash)), hex(v["expected_proof"]));
  std::size_t sdu = v["sdu"].get<std::size_t>();
  Bytes map_hashes;
  std::size_t parts = 0;
  // The last part may be shorter, and the count rounds up: a stream of 1000 bytes with an sdu of
  // 400 would give parts of 400, 400 and 200 bytes.
  for (std::size_t i = 0; i < stream.size(); i += sdu, ++parts) {
    // Each part is named by 4 bytes of a SHA-256 over the part and the random hash, so another
    // random hash gives the same part another name.
    map_hashes = concat(map_hashes, slice(sha256(concat(slice(stream, i, sdu), random_hash)), 0, 4));
  }
  EXPECT_EQ(parts, v["parts"].get<std::size_t>());
  Bytes expected_maps;
  for (const auto& m : v["map_hashes"]) expected_maps = concat(expected_maps, hex(m));
  EXPECT_EQ(map_hashes, expected_maps);
  // The packed bytes are compared, so the keys must stay in this order. Note that t is the length
  // of the encrypted stream and d that of the uncompressed data, and that h and o hold the same
  // hash here.
  Map advertisement{{"t", Value(static_cast<long long>(stream.size()))}, {"d", Value(static_cast<long long>(data.size()))},
                    {"n", Value(static_cast<long long>(parts))}, {"h", Value(hash)}, {"r", Value(random_hash)},
                    {"o", Value(hash)}, {"i", Value(1)}, {"l", Value(1)}, {"q", Value(hex(v["request_id"]))},
                    {"f", Value(v["flags"].get<int>())}, {"m", Value(map_hashes)}};
  EXPECT_EQ(pack_value(Value(advertisement)), hex(v["advertisement_plaintext"]));
  EXPECT_EQ(link_packet(link_id, context::RESOURCE_ADV, token.encrypt(hex(v["advertisement_plaintext"]), hex(v["advertisement_iv"]))).pack(),
            hex(v["advertisement_packet_raw"]));
  // The part is not encrypted again, because it is already a slice of the encrypted stream.
  EXPECT_EQ(link_packet(link_id, context::RESOURCE, slice(stream, 0, sdu)).pack(), hex(v["first_part_packet_raw"]));
  // One zero byte, the 32-byte resource hash, then the map hashes of the wanted parts: 16 bytes at
  // 4 each, so up to four parts.
  Bytes first_request = concat(Bytes{0x00}, hash, slice(map_hashes, 0, 16));
  EXPECT_EQ(first_request, hex(v["first_request_plaintext"]));
  EXPECT_EQ(link_packet(link_id, context::RESOURCE_REQ, token.encrypt(first_request, hex(v["first_request_iv"]))).pack(),
            hex(v["first_request_packet_raw"]));
  Packet proof = link_packet(link_id, context::RESOURCE_PRF, concat(hash, sha256(concat(data, hash))));
  proof.packet_type = PacketType::PROOF;
  EXPECT_EQ(proof.data, hex(v["proof_packet_data"]));
  EXPECT_EQ(proof.pack(), hex(v["proof_packet_raw"]));
  EXPECT_EQ(proof.hash(), hex(v["proof_packet_hash"]));

  const auto& h = V("resource_hmu");
  Bytes hashmap = hex(h["hashmap"]);
  EXPECT_EQ(hashmap.size() / 4, h["parts"].get<std::size_t>());
  // The advertisement below holds the first 74 map hashes, 74 * 4 = 296 bytes; this update brings
  // the rest as piece 1, the advertised ones being piece 0.
  Bytes hmu = concat(hex(h["hash"]), pack_value(Value(List{Value(1), Value(slice(hashmap, 74 * 4))})));
  EXPECT_EQ(hmu, hex(h["hmu_plaintext"]));
  std::size_t payload_len = h["payload_len"].get<std::size_t>();
  // The four random prefix bytes are encrypted with the payload, so they count towards the token's
  // size but not towards the length advertised in d.
  std::size_t t = Token::token_size(4 + payload_len);
  Map hmu_advertisement{{"t", Value(static_cast<long long>(t))}, {"d", Value(static_cast<long long>(payload_len))},
                        {"n", Value(static_cast<long long>(hashmap.size() / 4))}, {"h", Value(hex(h["hash"]))},
                        {"r", Value(hex(h["random_hash"]))}, {"o", Value(hex(h["hash"]))}, {"i", Value(1)},
                        {"l", Value(1)}, {"q", Value()}, {"f", Value(1)}, {"m", Value(slice(hashmap, 0, 74 * 4))}};
  EXPECT_EQ(pack_value(Value(hmu_advertisement)), hex(h["advertisement_plaintext"]));
  Bytes exhausted = hex(h["exhausted_request_plaintext_example"]);
  // A receiver that has run out of map hashes starts its request with 0xFF and the last hash it
  // knows, here index 73 of the 74 advertised. The resource hash therefore begins at byte 5
  // instead of byte 1.
  EXPECT_EQ(slice(exhausted, 0, 5), concat(Bytes{0xFF}, slice(hashmap, 73 * 4, 4)));
  EXPECT_EQ(slice(exhausted, 5, 32), hex(h["hash"]));
}

// Our receiver, given the reference's advertisement and parts, asks for the same parts, rebuilds
// the data and proves it with the same bytes; its hashmap takes the reference's update.
TEST(RnsVectors, ResourceReceiver) {
  const auto& v = V("resource");
  Token token(hex(V("link")["derived_key"]));
  auto advertisement = ResourceAdvertisement::unpack(hex(v["advertisement_plaintext"]));
  ASSERT_TRUE(advertisement);
  // Unpacking and packing again must lose nothing, down to the order of the keys.
  EXPECT_EQ(advertisement->pack(), hex(v["advertisement_plaintext"]));
  EXPECT_EQ(advertisement->flags, resource_flag::ENCRYPTED | resource_flag::COMPRESSED | resource_flag::IS_RESPONSE);
  std::size_t sdu = v["sdu"].get<std::size_t>();
  EXPECT_EQ(resource_sdu(500), sdu);
  IncomingSegment segment(*advertisement, sdu, 0);
  EXPECT_EQ(segment.next_request(), hex(v["first_request_plaintext"]));
  Bytes stream = hex(v["encrypted_stream"]);
  // Walks back from the end, rounding down to the start of each part. With 1000 bytes and an sdu
  // of 400, from is 800, then 400, then 0, which ends the loop; at is above zero inside it, so at
  // - 1 cannot wrap.
  for (std::size_t at = stream.size(); at > 0;) {  // out of order, as parts may arrive
    std::size_t from = (at - 1) / sdu * sdu;
    // No index is passed: the segment has to recognise a part by its content, which is what lets
    // parts arrive in any order.
    EXPECT_TRUE(segment.receive_part(slice(stream, from, sdu), 1.0));
    at = from;
  }
  EXPECT_FALSE(segment.receive_part(slice(stream, 0, sdu), 1.0));  // a repeat is not new
  ASSERT_TRUE(segment.complete());
  // To match the vector, this must undo the encryption, the random prefix and the compression in
  // turn; the proof is then computed from the recovered data.
  auto data = segment.assemble(token, RESOURCE_MAX_EFFICIENT_SIZE);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, hex(v["data"]));
  EXPECT_EQ(segment.proof_data(*data), hex(v["proof_packet_data"]));

  const auto& h = V("resource_hmu");
  auto hmu_advertisement = ResourceAdvertisement::unpack(hex(h["advertisement_plaintext"]));
  ASSERT_TRUE(hmu_advertisement);
  IncomingSegment large(*hmu_advertisement, sdu, 0);
  // Only the leading 32-byte hash is replaced and the rest is the genuine update, so the mismatch
  // alone causes the refusal. The next line shows that a refused update leaves the segment able to
  // take the right one.
  EXPECT_FALSE(large.hashmap_update(concat(Bytes(32, 0), slice(hex(h["hmu_plaintext"]), 32))));  // another resource
  EXPECT_TRUE(large.hashmap_update(hex(h["hmu_plaintext"])));
}

// A part missing when the last part a request listed has arrived was lost (senders keep the
// order asked): the receiver can ask again at once, and its next request lists it first.
TEST(RnsVectors, ResourceReceiverSeesALostPartOnceALaterOneArrives) {
  const auto& v = V("resource");
  auto advertisement = ResourceAdvertisement::unpack(hex(v["advertisement_plaintext"]));
  ASSERT_TRUE(advertisement);
  const std::size_t sdu = v["sdu"].get<std::size_t>();
  const Bytes stream = hex(v["encrypted_stream"]);
  // Rounds up so that a short last part counts: 1000 bytes at an sdu of 400 give (1000 + 399) /
  // 400 = 3.
  const std::size_t parts = (stream.size() + sdu - 1) / sdu;
  ASSERT_GE(parts, 2u);
  IncomingSegment segment(*advertisement, sdu, 0);
  const Bytes first_request = segment.next_request();
  // 33 bytes come before the list, the leading byte and the 32-byte resource hash. A 49-byte
  // request thus lists (49 - 33) / 4 = 4 parts.
  const std::size_t listed = (first_request.size() - 33) / RESOURCE_MAP_HASH_LENGTH;
  ASSERT_GE(listed, 2u);
  // Part 0 is lost; the others listed arrive in order.
  for (std::size_t i = 1; i < listed; ++i) {
    // Checked before each part is handed over: while the last listed part is still to come, a gap
    // may only be a delay. With four listed, the answer stays false until part 3 has been
    // received.
    EXPECT_FALSE(segment.parts_lost()) << i;
    EXPECT_TRUE(segment.receive_part(slice(stream, i * sdu, sdu), 1.0));
  }
  EXPECT_TRUE(segment.parts_lost());
  EXPECT_EQ(segment.outstanding(), 1u);
  const Bytes again = segment.next_request();
  // Asking again starts a new round, so the loss already acted on must not be reported a second
  // time.
  EXPECT_FALSE(segment.parts_lost());
  EXPECT_EQ(slice(again, 33, RESOURCE_MAP_HASH_LENGTH), slice(first_request, 33, RESOURCE_MAP_HASH_LENGTH));
}

// bz2 as the reference compresses, and a bounded decompression.
TEST(RnsVectors, ResourceCompression) {
  const auto& v = V("resource");
  Bytes data = hex(v["data"]);
  Bytes compressed = bz2_compress(data);
  EXPECT_EQ(compressed.size(), v["bz2_compressed_len"].get<std::size_t>());
  // The limit is inclusive: output of exactly data.size() bytes is accepted, and one byte less, on
  // the next line, is refused.
  EXPECT_EQ(bz2_decompress(compressed, data.size()), data);
  EXPECT_FALSE(bz2_decompress(compressed, data.size() - 1));                         // over the limit
  // The limit is generous here so that the missing final byte, and not the size, is what makes it
  // fail.
  EXPECT_FALSE(bz2_decompress(slice(compressed, 0, compressed.size() - 1), 1 << 20));  // does not end
  EXPECT_FALSE(bz2_decompress(data, 1 << 20));                                       // not bz2
}

TEST(RnsVectors, SinglePacketAndProofs) {
  const auto& v = V("single_packet");
  Identity id = vector_identity();
  Packet packet;
  packet.destination_hash = hex(v["destination_hash"]);
  packet.data = id.encrypt(hex(v["plaintext"]), std::nullopt, hex(v["ephemeral_x25519_private"]), hex(v["iv"]));
  EXPECT_EQ(packet.pack(), hex(v["packet_raw"]));
  EXPECT_EQ(packet.hash(), hex(v["packet_hash"]));
  EXPECT_EQ(id.decrypt(parse(hex(v["packet_raw"])).data), hex(v["plaintext"]));
  // The last argument picks the form: true gives the signature alone, false puts the full packet
  // hash in front of it. Both are addressed to a hash taken from the proved packet.
  Packet implicit = make_proof(id, packet, true);
  Packet explicit_proof = make_proof(id, packet, false);
  EXPECT_EQ(implicit.destination_hash, hex(v["proof_destination_hash"]));
  EXPECT_EQ(implicit.pack(), hex(v["implicit_proof_packet_raw"]));
  EXPECT_EQ(explicit_proof.pack(), hex(v["explicit_proof_packet_raw"]));
  Identity verifier = Identity::from_public_key(id.public_key());
  // The packet hash is passed separately because an implicit proof does not contain it; the
  // verifier must remember what it sent.
  EXPECT_TRUE(validate_proof(verifier, packet.hash(), parse(hex(v["implicit_proof_packet_raw"]))));
  EXPECT_TRUE(validate_proof(verifier, packet.hash(), parse(hex(v["explicit_proof_packet_raw"]))));
  EXPECT_FALSE(validate_proof(Identity::generate(), packet.hash(), implicit));
}

TEST(RnsVectors, PathRequestAndResponse) {
  const auto& v = V("path_request");
  Packet request;
  request.destination_type = DestinationType::PLAIN;
  request.destination_hash = hex(V("constants")["path_request_destination_hash"]);
  request.data = concat(hex(v["destination_hash"]), hex(v["tag"]));
  EXPECT_EQ(request.pack(), hex(v["packet_raw"]));
  Packet relayed = parse(hex(v["packet_raw_from_transport_node_example"]));
  EXPECT_EQ(slice(relayed.data, 0, 16), hex(v["destination_hash"]));
  // A transport node puts its own 16-byte id between the destination hash and the tag, so the tag
  // starts at byte 32 here and at byte 16 in the request built above.
  EXPECT_EQ(slice(relayed.data, 32, 16), hex(v["tag"]));
  Bytes random_hash = make_random_hash(v["path_response_timestamp"].get<std::uint64_t>(),
                                       slice(sha256(hex(v["path_response_random_input_urandom16"])), 0, 5));
  // The answer to a path request is an ordinary signed announce that differs in its context, so a
  // receiver can validate it in the same way.
  Packet response = make_announce(vector_identity(), hex(v["destination_hash"]), hex(V("identity")["name_hash"]),
                                  random_hash, {}, context::PATH_RESPONSE);
  EXPECT_EQ(response.pack(), hex(v["path_response_packet_raw"]));
}

TEST(RnsVectors, Hdlc) {
  for (const auto& v : V("hdlc")) {
    Bytes payload = hex(v["frame_payload"]);
    EXPECT_EQ(hdlc_frame(payload), hex(v["wire"]));
    // A new deframer for each vector, so that bytes left over from one cannot affect the next.
    HdlcDeframer deframer(8192);
    std::vector<Bytes> got;
    deframer.feed(hex(v["wire"]), [&](Bytes p) { got.push_back(std::move(p)); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
  }
}

TEST(RnsVectors, InterfaceAccessCodes) {
  const auto& v = V("ifac");
  Bytes key = ifac_key(v["network_name"], v["passphrase"]);
  EXPECT_EQ(key, hex(v["ifac_key"]));
  std::size_t size = v["ifac_size"].get<std::size_t>();
  EXPECT_EQ(ifac_apply(key, hex(v["packet_raw"]), size), hex(v["wire_frame"]));
  EXPECT_EQ(ifac_remove(key, hex(v["wire_frame"]), size), hex(v["packet_raw"]));
  Bytes modified = hex(v["wire_frame"]);
  modified.back() ^= 1;
  // Removal must check the access code and return nothing on a mismatch, instead of handing on a
  // damaged packet.
  EXPECT_FALSE(ifac_remove(key, modified, size));
  Identity other = Identity::from_private_key(hex(v["other_node_private_key"]));
  auto announce = validate_announce(parse(hex(v["packet_raw"])));
  ASSERT_TRUE(announce);
  EXPECT_EQ(announce->identity.public_key(), other.public_key());
  EXPECT_EQ(announce->destination_hash, hex(v["other_destination_hash"]));
}

TEST(RnsVectors, AutoInterfaceAddressing) {
  const auto& v = V("autointerface");
  EXPECT_EQ(sha256(to_bytes(v["group_id"].get<std::string>())), hex(v["group_hash"]));
  EXPECT_EQ(auto_interface_multicast_address(v["group_id"]), v["multicast_address"]);
  // In an IPv6 multicast address the flag 0 means permanent and the scope 4 means admin-local; the
  // call above relies on the default arguments for both.
  EXPECT_EQ(auto_interface_multicast_address("murelin", '0', '4'), v["example_group_murelin_admin_permanent"]);
  EXPECT_EQ(auto_interface_discovery_token(v["group_id"], v["example_link_local_address"]), hex(v["example_discovery_token"]));
}

TEST(RnsVectors, Msgpack) {
  for (const auto& v : V("msgpack")) {
    Value value = to_value(v["value"]);
    // Compared as hex text so that a mismatch prints readably. Packing and unpacking are checked
    // separately against the vector, as a mere round trip would hide an error made in both
    // directions.
    EXPECT_EQ(to_hex(pack_value(value)), v["packed"].get<std::string>()) << v["label"];
    EXPECT_EQ(unpack_value(hex(v["packed"])), value) << v["label"];
  }
}

}  // namespace
}  // namespace murelin::rns
