// Byte strings of the Reticulum stack and the few helpers every layer needs to build them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/value.h"

namespace murelin::rns {

using murelin::Bytes;
using ByteView = std::span<const std::uint8_t>;

// Hexadecimal text both ways (base/hex.h): to_hex gives lower case; from_hex reads either case
// and throws murelin::ValueError on an odd length or a character that is not a digit.
using murelin::from_hex;
using murelin::to_hex;

// The bytes of a text, unchanged.
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// a || b || ... as one byte string.
template <typename... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  out.reserve((std::size(parts) + ... + 0));
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

// bytes[from, from + count) clamped to the available bytes.
inline Bytes slice(ByteView bytes, std::size_t from, std::size_t count = SIZE_MAX) {
  if (from >= bytes.size()) return {};
  std::size_t n = std::min(count, bytes.size() - from);
  return Bytes(bytes.begin() + from, bytes.begin() + from + n);
}

}  // namespace murelin::rns
