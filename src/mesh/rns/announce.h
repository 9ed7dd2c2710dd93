// Announces: how a destination makes its public key known.
//   data = public_key(64) || name_hash(10) || random_hash(10) || [ratchet(32)] || signature(64) || [app_data]
//   random_hash = 5 random bytes || emission time as a 40-bit big-endian integer (seconds)
//   signature over destination_hash || public_key || name_hash || random_hash || [ratchet] || [app_data]
// The context flag of the packet says whether the ratchet is present.
#pragma once

#include <cstdint>
#include <optional>

#include "mesh/rns/bytes.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/packet.h"

namespace murelin::rns {

struct Announce {
  Bytes destination_hash;
  Identity identity;
  Bytes name_hash;
  Bytes random_hash;
  Bytes ratchet;  // empty when the announce carries none
  Bytes app_data;
  std::uint64_t emitted() const;  // the emission time in the random hash
};

// random(5) || uint40_be(unix_seconds).
Bytes make_random_hash(std::uint64_t unix_seconds, std::optional<Bytes> random5 = std::nullopt);

// The announce packet (HEADER_1, hops 0) for a destination of identity. identity must hold its
// private key. Throws murelin::ValueError when the app data would not fit one packet.
Packet make_announce(const Identity& identity, const Bytes& destination_hash, const Bytes& name_hash,
                     const Bytes& random_hash, const Bytes& app_data = {}, std::uint8_t context = context::NONE,
                     const Bytes& ratchet = {});

// Parses and checks an announce packet: layout, signature, and that the destination hash belongs
// to the announced key and name. nullopt for anything that does not hold.
std::optional<Announce> validate_announce(const Packet& packet);

}  // namespace murelin::rns
