// Cryptographic primitives of the Reticulum wire protocol: SHA-256 and its truncated form,
// HMAC-SHA256, HKDF-SHA256, X25519, Ed25519 and secure random bytes. Stateless and safe to call
// from any thread. Keys are raw byte strings: X25519 private keys are 32 unclamped bytes,
// Ed25519 private keys are the 32-byte seed.
#pragma once

#include <cstddef>
#include <optional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

inline constexpr std::size_t TRUNCATED_HASH_LENGTH = 16;  // destination, identity, link, request ids
inline constexpr std::size_t NAME_HASH_LENGTH = 10;
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t SIGNATURE_LENGTH = 64;

Bytes sha256(ByteView data);
// The first 16 bytes of SHA-256.
Bytes truncated_hash(ByteView data);
Bytes hmac_sha256(ByteView key, ByteView data);
// HKDF (RFC 5869) with SHA-256; an empty salt stands for 32 zero bytes.
Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info = {});
// Bytes from the operating system's secure generator.
Bytes random_bytes(std::size_t count);
// Compares in time independent of where the inputs differ.
bool constant_time_equal(ByteView a, ByteView b);

Bytes x25519_generate_private();
Bytes x25519_public(ByteView private_key);
// The shared secret, or nullopt when the peer key is malformed or of low order.
std::optional<Bytes> x25519_exchange(ByteView private_key, ByteView peer_public);

Bytes ed25519_generate_seed();
Bytes ed25519_public(ByteView seed);
Bytes ed25519_sign(ByteView seed, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView signature, ByteView message);

}  // namespace murelin::rns
