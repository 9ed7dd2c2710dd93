// A Reticulum identity: an X25519 key pair for encryption and an Ed25519 key pair for
// signatures. The public key is x25519_public(32) || ed25519_public(32); the identity hash is
// its truncated SHA-256. The private key file holds x25519_private(32) || ed25519_seed(32) and
// nothing else, the same bytes the reference implementation reads and writes.
// Identities are copyable values; const methods are safe from several threads.
#pragma once

#include <filesystem>
#include <optional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

inline constexpr std::size_t PUBLIC_KEY_LENGTH = 64;
inline constexpr std::size_t PRIVATE_KEY_LENGTH = 64;

class Identity {
 public:
  // A fresh identity with new random keys.
  static Identity generate();
  // From the 64-byte private key. Throws murelin::ValueError on a wrong length.
  static Identity from_private_key(ByteView private_key);
  // A public-only identity (it can verify and encrypt, not sign or decrypt). Throws
  // murelin::ValueError on a wrong length.
  static Identity from_public_key(ByteView public_key);
  // Reads a private key file. Throws std::runtime_error when it cannot be read or does not hold
  // exactly 64 bytes.
  static Identity load(const std::filesystem::path& path);

  // Writes the private key file (replacing it), readable and writable by the owner only.
  // Throws std::runtime_error when it cannot be written, std::logic_error for a public-only identity.
  void save(const std::filesystem::path& path) const;

  bool has_private_key() const { return !x25519_private_.empty(); }
  // 64 bytes; empty for a public-only identity.
  Bytes private_key() const;
  const Bytes& public_key() const { return public_key_; }
  ByteView x25519_public() const { return ByteView(public_key_).first(32); }
  ByteView ed25519_public() const { return ByteView(public_key_).last(32); }
  // The 16-byte identity hash.
  const Bytes& hash() const { return hash_; }

  // 64-byte Ed25519 signature; throws std::logic_error for a public-only identity.
  Bytes sign(ByteView message) const;
  bool verify(ByteView signature, ByteView message) const;

  // Encrypts for this identity: ephemeral_public(32) || token. When ratchet_public is given the
  // key agreement uses it instead of the identity's X25519 key (the HKDF salt stays the identity
  // hash). The optional arguments fix the ephemeral key and IV for reproducible test vectors.
  Bytes encrypt(ByteView plaintext, std::optional<Bytes> ratchet_public = std::nullopt,
                std::optional<Bytes> ephemeral_private = std::nullopt, std::optional<Bytes> iv = std::nullopt) const;
  // Decrypts a ciphertext made by encrypt, trying each ratchet private key first and then the
  // identity key. nullopt when nothing decrypts it (or for a public-only identity).
  std::optional<Bytes> decrypt(ByteView ciphertext, const std::vector<Bytes>& ratchet_privates = {}) const;

  bool operator==(const Identity& other) const { return public_key_ == other.public_key_; }

 private:
  Identity() = default;
  Bytes x25519_private_;
  Bytes ed25519_seed_;
  Bytes public_key_;
  Bytes hash_;
};

}  // namespace murelin::rns
