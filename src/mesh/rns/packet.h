// Reticulum packets: the header layout, packing, parsing and packet hashes.
//   HEADER_1: flags(1) hops(1) destination(16) context(1) data
//   HEADER_2: flags(1) hops(1) transport_id(16) destination(16) context(1) data
// Flags, most significant bit first: IFAC(1) header type(1) context flag(1) transport type(1)
// destination type(2) packet type(2). Packets are plain values.
#pragma once

#include <cstdint>
#include <optional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

inline constexpr std::size_t MTU = 500;
inline constexpr std::size_t HEADER_MINSIZE = 19;
inline constexpr std::size_t HEADER_MAXSIZE = 35;
inline constexpr std::size_t MDU = MTU - HEADER_MAXSIZE - 1;  // 464
inline constexpr std::size_t ENCRYPTED_MDU = 383;
inline constexpr std::uint8_t MAX_HOPS = 128;

enum class PacketType : std::uint8_t { DATA = 0, ANNOUNCE = 1, LINKREQUEST = 2, PROOF = 3 };
enum class DestinationType : std::uint8_t { SINGLE = 0, GROUP = 1, PLAIN = 2, LINK = 3 };
enum class HeaderType : std::uint8_t { HEADER_1 = 0, HEADER_2 = 1 };

// Packet context byte values.
namespace context {
inline constexpr std::uint8_t NONE = 0x00;
inline constexpr std::uint8_t RESOURCE = 0x01;
inline constexpr std::uint8_t RESOURCE_ADV = 0x02;
inline constexpr std::uint8_t RESOURCE_REQ = 0x03;
inline constexpr std::uint8_t RESOURCE_HMU = 0x04;
inline constexpr std::uint8_t RESOURCE_PRF = 0x05;
inline constexpr std::uint8_t RESOURCE_ICL = 0x06;
inline constexpr std::uint8_t RESOURCE_RCL = 0x07;
inline constexpr std::uint8_t CACHE_REQUEST = 0x08;
inline constexpr std::uint8_t REQUEST = 0x09;
inline constexpr std::uint8_t RESPONSE = 0x0A;
inline constexpr std::uint8_t PATH_RESPONSE = 0x0B;
inline constexpr std::uint8_t COMMAND = 0x0C;
inline constexpr std::uint8_t COMMAND_STATUS = 0x0D;
inline constexpr std::uint8_t CHANNEL = 0x0E;
inline constexpr std::uint8_t KEEPALIVE = 0xFA;
inline constexpr std::uint8_t LINKIDENTIFY = 0xFB;
inline constexpr std::uint8_t LINKCLOSE = 0xFC;
inline constexpr std::uint8_t LINKPROOF = 0xFD;
inline constexpr std::uint8_t LRRTT = 0xFE;
inline constexpr std::uint8_t LRPROOF = 0xFF;
}  // namespace context

struct Packet {
  HeaderType header_type = HeaderType::HEADER_1;
  bool context_flag = false;      // an announce that carries a ratchet
  bool transport = false;         // transport type TRANSPORT (set with HEADER_2)
  DestinationType destination_type = DestinationType::SINGLE;
  PacketType packet_type = PacketType::DATA;
  std::uint8_t hops = 0;
  Bytes transport_id;             // 16 bytes with HEADER_2, else empty
  Bytes destination_hash;         // 16 bytes
  std::uint8_t context = context::NONE;
  Bytes data;

  std::uint8_t flags() const;
  // The wire bytes. Throws std::logic_error when the hashes have the wrong length.
  Bytes pack() const;
  // Parses wire bytes; nullopt for anything malformed (too short, IFAC flag set, hops >= 128).
  // Never throws for any input.
  static std::optional<Packet> parse(ByteView raw);

  // flags & 0x0F || destination || context || data: the part every hop hashes alike.
  Bytes hashable_part() const;
  // SHA-256 of the hashable part (32 bytes).
  Bytes hash() const;
  Bytes truncated_hash() const;
};

}  // namespace murelin::rns
