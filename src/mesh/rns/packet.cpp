/*
 * Turns a Packet into wire bytes and back, and derives the hashes that identify it. pack and parse
 * walk the same field order, so a layout change has to be made in both. hash and truncated_hash
 * digest hashable_part, which is rebuilt from the fields, so a parsed packet hashes like the one
 * that was sent.
 */
#include "mesh/rns/packet.h"

#include <stdexcept>

#include "mesh/rns/crypto.h"

namespace murelin::rns {

std::uint8_t Packet::flags() const {
  // An announce to a SINGLE destination with HEADER_2 and transport set gives 0x40 | 0x10 | 0x01 =
  // 0x51.
  return static_cast<std::uint8_t>(static_cast<unsigned>(header_type) << 6 | (context_flag ? 1u : 0u) << 5 |
                                   (transport ? 1u : 0u) << 4 | static_cast<unsigned>(destination_type) << 2 |
                                   static_cast<unsigned>(packet_type));
}

Bytes Packet::pack() const {
  // Fields carry no length on the wire; parse finds them by fixed offsets, so a wrong size would
  // shift everything after it.
  if (destination_hash.size() != TRUNCATED_HASH_LENGTH) throw std::logic_error("destination hash must have 16 bytes");
  Bytes out;
  out.reserve(HEADER_MAXSIZE + data.size());
  out.push_back(flags());
  out.push_back(hops);
  if (header_type == HeaderType::HEADER_2) {
    if (transport_id.size() != TRUNCATED_HASH_LENGTH) throw std::logic_error("transport id must have 16 bytes");
    out.insert(out.end(), transport_id.begin(), transport_id.end());
  }
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(context);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::optional<Packet> Packet::parse(ByteView raw) {
  if (raw.size() < HEADER_MINSIZE) return std::nullopt;
  std::uint8_t flags = raw[0];
  if (flags & 0x80) return std::nullopt;  // IFAC frames are not accepted on our interfaces
  if (raw[1] >= MAX_HOPS) return std::nullopt;
  Packet p;
  p.header_type = static_cast<HeaderType>((flags >> 6) & 0x01);
  p.context_flag = (flags >> 5) & 0x01;
  p.transport = (flags >> 4) & 0x01;
  p.destination_type = static_cast<DestinationType>((flags >> 2) & 0x03);
  p.packet_type = static_cast<PacketType>(flags & 0x03);
  p.hops = raw[1];
  std::size_t offset = 2;
  if (p.header_type == HeaderType::HEADER_2) {
    // The first length check covers HEADER_1 only; the transport id needs 16 bytes more.
    if (raw.size() < HEADER_MAXSIZE) return std::nullopt;
    p.transport_id = slice(raw, 2, 16);
    offset = 18;
  }
  p.destination_hash = slice(raw, offset, 16);
  p.context = raw[offset + 16];
  p.data = slice(raw, offset + 17);
  return p;
}

Bytes Packet::hashable_part() const {
  Bytes out;
  out.reserve(18 + data.size());
  // Forwarding may change the header type, transport bit, hops and transport id, so they stay out:
  // 0x51 becomes 0x01.
  out.push_back(flags() & 0x0F);
  out.insert(out.end(), destination_hash.begin(), destination_hash.end());
  out.push_back(context);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes Packet::hash() const { return sha256(hashable_part()); }

Bytes Packet::truncated_hash() const { return rns::truncated_hash(hashable_part()); }

}  // namespace murelin::rns
