// Interface access codes: interfaces configured with a network name and/or passphrase sign every
// frame with a key derived from them and mask it, so that only nodes knowing them can talk there.
//   key  = HKDF(64, SHA-256(SHA-256(name) || SHA-256(passphrase)), salt = IFAC_SALT)
//   ifac = Ed25519 signature of the packet by the key's identity, last `size` bytes
//   frame = (raw[0] | 0x80) || raw[1] || ifac || raw[2:], masked with HKDF(len + size, ifac, key)
#pragma once

#include <optional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

// The IFAC key; an empty name or passphrase is left out of the derivation.
Bytes ifac_key(const std::string& network_name, const std::string& passphrase);
// The masked wire frame of a packet.
Bytes ifac_apply(ByteView key, ByteView raw, std::size_t ifac_size = 16);
// The packet inside a masked frame, or nullopt when its access code is missing or wrong.
std::optional<Bytes> ifac_remove(ByteView key, ByteView frame, std::size_t ifac_size = 16);

}  // namespace murelin::rns
