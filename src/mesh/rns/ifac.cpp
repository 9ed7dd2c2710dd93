/*
 * Marks and masks packets for interfaces that share a network name, a passphrase or both. ifac_key
 * turns these into a 64-byte key, ifac_apply inserts an access code after the first two bytes and
 * masks everything else, and ifac_remove undoes this and recomputes the code to check it. Both
 * ends need the same key and code size.
 */
#include "mesh/rns/ifac.h"

#include "mesh/rns/crypto.h"
#include "mesh/rns/identity.h"

namespace murelin::rns {

namespace {
const Bytes& ifac_salt() {
  static const Bytes salt = from_hex("adf54d882c9a9b80771eb4995d702d4a3e733391b2a0f53f416d9f907e55cff8");
  return salt;
}

// Uses key as an identity's private key and keeps the last size bytes of the signature. Ed25519 is
// deterministic, so the receiver can recompute them. Callers must keep size within 64.
Bytes access_code(ByteView key, ByteView raw, std::size_t size) {
  Bytes signature = Identity::from_private_key(key).sign(raw);
  return Bytes(signature.end() - static_cast<std::ptrdiff_t>(size), signature.end());
}
}  // namespace

Bytes ifac_key(const std::string& network_name, const std::string& passphrase) {
  Bytes origin;
  if (!network_name.empty()) origin = concat(origin, sha256(to_bytes(network_name)));
  if (!passphrase.empty()) origin = concat(origin, sha256(to_bytes(passphrase)));
  return hkdf(64, sha256(origin), ifac_salt());
}

Bytes ifac_apply(ByteView key, ByteView raw, std::size_t ifac_size) {
  if (raw.size() < 2 || ifac_size == 0 || ifac_size > SIGNATURE_LENGTH) return {};
  Bytes ifac = access_code(key, raw, ifac_size);
  Bytes mask = hkdf(raw.size() + ifac_size, ifac, key);
  // With a 100-byte packet and a 16-byte code the frame has 116 bytes: 0-1 header, 2-17 code,
  // 18-115 the rest of the packet.
  Bytes frame = concat(Bytes{static_cast<std::uint8_t>(raw[0] | 0x80), raw[1]}, ifac, raw.subspan(2));
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (i >= 2 && i < 2 + ifac_size) continue;  // the access code itself stays readable
    frame[i] ^= mask[i];
  }
  // Masking may have cleared the top bit, by which ifac_remove recognises a frame. ifac_remove
  // clears it before checking the code, so raw must arrive with that bit unset or the check fails.
  frame[0] |= 0x80;
  return frame;
}

std::optional<Bytes> ifac_remove(ByteView key, ByteView frame, std::size_t ifac_size) {
  if (frame.size() <= 2 + ifac_size || !(frame[0] & 0x80) || ifac_size == 0 || ifac_size > SIGNATURE_LENGTH) {
    return std::nullopt;
  }
  Bytes ifac(frame.begin() + 2, frame.begin() + 2 + static_cast<std::ptrdiff_t>(ifac_size));
  // The mask is derived from the code, which is why the code travels unmasked and is read first.
  Bytes mask = hkdf(frame.size(), ifac, key);
  Bytes unmasked(frame.begin(), frame.end());
  for (std::size_t i = 0; i < unmasked.size(); ++i) {
    if (i >= 2 && i < 2 + ifac_size) continue;
    unmasked[i] ^= mask[i];
  }
  Bytes raw = concat(Bytes{static_cast<std::uint8_t>(unmasked[0] & 0x7F), unmasked[1]},
                     ByteView(unmasked).subspan(2 + ifac_size));
  if (!constant_time_equal(access_code(key, raw, ifac_size), ifac)) return std::nullopt;
  return raw;
}

}  // namespace murelin::rns
