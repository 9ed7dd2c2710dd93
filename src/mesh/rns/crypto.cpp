/*
 * Wraps OpenSSL for hashing and HMAC, and libsodium for random bytes, comparison and curve
 * operations, in functions that return fresh buffers. HKDF is built on hmac_sha256, and both key
 * generators on random_bytes. Every path into libsodium passes through ensure_sodium first. A
 * wrong key size throws in x25519_public and the signing functions, while x25519_exchange and
 * ed25519_verify, which take a peer's bytes, answer nullopt or false.
 */
#include "mesh/rns/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <stdexcept>

namespace murelin::rns {

namespace {
struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  }
};
// The function-local static initialises the library once even when threads race; if the
// constructor throws, the next call tries again.
void ensure_sodium() { static SodiumInit once; }
}  // namespace

Bytes sha256(ByteView data) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

Bytes truncated_hash(ByteView data) {
  Bytes full = sha256(data);
  full.resize(TRUNCATED_HASH_LENGTH);
  return full;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  Bytes out(32);
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  // An empty view may hold a null pointer, so a valid address is passed with length zero in its
  // place.
  if (!HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
            data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return out;
}

Bytes hkdf(std::size_t length, ByteView ikm, ByteView salt, ByteView info) {
  if (length == 0 || length > 255 * 32) throw std::invalid_argument("HKDF length out of range");
  Bytes zero_salt(32, 0);
  Bytes prk = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, ikm);
  Bytes out;
  Bytes block;
  // Each block is HMAC(prk, previous block || info || counter), the first with no previous block.
  // A length of 40 runs twice, giving 64 bytes that are then cut to 40. The limit of 255 * 32
  // keeps the one-byte counter from wrapping before the output is full.
  for (std::uint8_t i = 1; out.size() < length; ++i) {
    Bytes input = concat(block, info, Bytes{i});
    block = hmac_sha256(prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Bytes random_bytes(std::size_t count) {
  ensure_sodium();
  Bytes out(count);
  randombytes_buf(out.data(), out.size());
  return out;
}

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  ensure_sodium();
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes x25519_generate_private() { return random_bytes(crypto_scalarmult_SCALARBYTES); }

Bytes x25519_public(ByteView private_key) {
  ensure_sodium();
  if (private_key.size() != crypto_scalarmult_SCALARBYTES) throw std::invalid_argument("X25519 key size");
  Bytes out(crypto_scalarmult_BYTES);
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

std::optional<Bytes> x25519_exchange(ByteView private_key, ByteView peer_public) {
  ensure_sodium();
  if (private_key.size() != crypto_scalarmult_SCALARBYTES || peer_public.size() != crypto_scalarmult_BYTES) {
    return std::nullopt;
  }
  Bytes out(crypto_scalarmult_BYTES);
  if (crypto_scalarmult(out.data(), private_key.data(), peer_public.data()) != 0) return std::nullopt;
  return out;
}

Bytes ed25519_generate_seed() { return random_bytes(crypto_sign_SEEDBYTES); }

namespace {
// Expands a seed into libsodium's key pair for the span of one call; the destructor wipes the
// secret half, also when an exception ends the call.
struct SigningKey {
  std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
  std::uint8_t secret_key[crypto_sign_SECRETKEYBYTES];
  explicit SigningKey(ByteView seed) {
    ensure_sodium();
    if (seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("Ed25519 seed size");
    crypto_sign_seed_keypair(public_key, secret_key, seed.data());
  }
  ~SigningKey() { sodium_memzero(secret_key, sizeof secret_key); }
};
}  // namespace

Bytes ed25519_public(ByteView seed) {
  SigningKey key(seed);
  return Bytes(key.public_key, key.public_key + sizeof key.public_key);
}

Bytes ed25519_sign(ByteView seed, ByteView message) {
  SigningKey key(seed);
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.secret_key);
  return signature;
}

bool ed25519_verify(ByteView public_key, ByteView signature, ByteView message) {
  ensure_sodium();
  // libsodium gets bare pointers for the key and signature, so these size checks keep it from
  // reading past a short one.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace murelin::rns
