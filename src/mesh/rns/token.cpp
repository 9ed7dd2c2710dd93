/*
 * Seals and opens tokens with OpenSSL, encrypting first and then authenticating. Encryption
 * computes the HMAC over IV and ciphertext together, so a change to either is noticed; decryption
 * checks it before the cipher sees a byte. Both directions share aes_cbc, which throws on set-up
 * errors and returns nullopt when the data itself cannot be processed.
 */
#include "mesh/rns/token.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "mesh/rns/crypto.h"

namespace murelin::rns {

namespace {
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<Bytes> aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView input) {
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("cipher context allocation failed");
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1) {
    throw std::runtime_error("AES-256-CBC initialisation failed");
  }
  // Padding adds 1 to 16 bytes, so 32 spare bytes are enough; the real length is set after the
  // final step.
  Bytes out(input.size() + 32);
  int written = 0;
  int final_written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  // When decrypting, this step checks the padding and fails if it is wrong.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &final_written) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + final_written));
  return out;
}
}  // namespace

Token::Token(ByteView key) {
  if (key.size() != 64) throw std::invalid_argument("a token key has 64 bytes");
  hmac_key_.assign(key.begin(), key.begin() + 32);
  aes_key_.assign(key.begin() + 32, key.end());
}

Bytes Token::encrypt(ByteView plaintext) const { return encrypt(plaintext, random_bytes(16)); }

Bytes Token::encrypt(ByteView plaintext, ByteView iv) const {
  if (iv.size() != 16) throw std::invalid_argument("a token IV has 16 bytes");
  auto ciphertext = aes_cbc(true, aes_key_, iv, plaintext);
  if (!ciphertext) throw std::runtime_error("AES-256-CBC encryption failed");
  Bytes signed_part = concat(iv, *ciphertext);
  Bytes mac = hmac_sha256(hmac_key_, signed_part);
  signed_part.insert(signed_part.end(), mac.begin(), mac.end());
  return signed_part;
}

// A 20-byte plaintext pads to 32 bytes and makes an 80-byte token: 80 - 48 = 32 is a multiple of
// 16, so it passes the length check.
std::optional<Bytes> Token::decrypt(ByteView token) const {
  // At least IV, one cipher block and the HMAC.
  if (token.size() < 16 + 16 + 32 || (token.size() - 48) % 16 != 0) return std::nullopt;
  ByteView signed_part = token.first(token.size() - 32);
  ByteView mac = token.last(32);
  if (!constant_time_equal(hmac_sha256(hmac_key_, signed_part), mac)) return std::nullopt;
  return aes_cbc(false, aes_key_, token.first(16), signed_part.subspan(16));
}

}  // namespace murelin::rns
