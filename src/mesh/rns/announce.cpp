/*
 * Builds and checks signed announce packets. make_announce signs the fields and lays them out in
 * the packet; validate_announce cuts them apart at fixed offsets, rebuilds the same signed bytes
 * and gives up at the first mismatch. The random hash carries the emission time that emitted()
 * reads back.
 */
#include "mesh/rns/announce.h"

#include "base/errors.h"
#include "mesh/rns/crypto.h"

namespace murelin::rns {

std::uint64_t Announce::emitted() const {
  std::uint64_t t = 0;
  // Bytes 5 to 9, high byte first: 00 00 00 01 02 gives 258. A hash of five bytes or fewer gives
  // 0.
  for (std::size_t i = 5; i < random_hash.size() && i < 10; ++i) t = t << 8 | random_hash[i];
  return t;
}

Bytes make_random_hash(std::uint64_t unix_seconds, std::optional<Bytes> random5) {
  Bytes out = random5 ? *random5 : random_bytes(5);
  // Pads with zeros or cuts, so the time starts at byte 5 whatever was passed in.
  out.resize(5);
  for (int shift = 32; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(unix_seconds >> shift));
  return out;
}

Packet make_announce(const Identity& identity, const Bytes& destination_hash, const Bytes& name_hash,
                     const Bytes& random_hash, const Bytes& app_data, std::uint8_t context, const Bytes& ratchet) {
  // The order must match signed_data in validate_announce. The destination hash is signed although
  // it travels outside packet.data.
  Bytes signed_data = concat(destination_hash, identity.public_key(), name_hash, random_hash, ratchet, app_data);
  Bytes signature = identity.sign(signed_data);
  Packet packet;
  packet.packet_type = PacketType::ANNOUNCE;
  packet.destination_type = DestinationType::SINGLE;
  packet.context_flag = !ratchet.empty();
  packet.destination_hash = destination_hash;
  packet.context = context;
  packet.data = concat(identity.public_key(), name_hash, random_hash, ratchet, signature, app_data);
  if (packet.data.size() > MDU) throw ValueError("announce app data too large");
  return packet;
}

std::optional<Announce> validate_announce(const Packet& packet) {
  if (packet.packet_type != PacketType::ANNOUNCE || packet.destination_hash.size() != TRUNCATED_HASH_LENGTH) {
    return std::nullopt;
  }
  const Bytes& d = packet.data;
  std::size_t ratchet_size = packet.context_flag ? 32 : 0;
  // 148 bytes, or 180 with a ratchet; whatever follows is app data.
  std::size_t fixed = 64 + 10 + 10 + ratchet_size + 64;
  if (d.size() < fixed) return std::nullopt;
  Announce a{packet.destination_hash, Identity::from_public_key(ByteView(d).first(64)), slice(d, 64, 10),
             slice(d, 74, 10), slice(d, 84, ratchet_size), slice(d, fixed)};
  Bytes signature = slice(d, 84 + ratchet_size, 64);
  Bytes signed_data =
      concat(packet.destination_hash, a.identity.public_key(), a.name_hash, a.random_hash, a.ratchet, a.app_data);
  if (!a.identity.verify(signature, signed_data)) return std::nullopt;
  // The signature only vouches for the key; this ties the destination hash to that key and name.
  if (truncated_hash(concat(a.name_hash, a.identity.hash())) != packet.destination_hash) return std::nullopt;
  return a;
}

}  // namespace murelin::rns
