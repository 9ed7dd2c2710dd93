// The authenticated encryption of Reticulum: AES-256-CBC with PKCS7 padding and an
// HMAC-SHA256 over IV and ciphertext ("token"). Layout: IV(16) || ciphertext || HMAC(32).
// A Token is immutable after construction and safe to use from several threads.
#pragma once

#include <optional>

#include "mesh/rns/bytes.h"

namespace murelin::rns {

inline constexpr std::size_t TOKEN_OVERHEAD = 48;  // IV and HMAC, padding not counted

class Token {
 public:
  // key: 64 bytes, the HMAC key followed by the AES-256 key. Throws std::invalid_argument otherwise.
  explicit Token(ByteView key);

  // Encrypts with a fresh random IV.
  Bytes encrypt(ByteView plaintext) const;
  // Encrypts with the given 16-byte IV (for reproducible test vectors only).
  Bytes encrypt(ByteView plaintext, ByteView iv) const;
  // The plaintext, or nullopt when the token is too short, its HMAC does not match (checked in
  // constant time before anything is decrypted) or its padding is wrong.
  std::optional<Bytes> decrypt(ByteView token) const;

  // Size of the token for a plaintext of the given length.
  static std::size_t token_size(std::size_t plaintext_length) { return 16 + 16 * (plaintext_length / 16 + 1) + 32; }

 private:
  Bytes hmac_key_;
  Bytes aes_key_;
};

}  // namespace murelin::rns
