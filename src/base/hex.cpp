/*
 * Converts bytes to hexadecimal digits and back, with hex_digit_value as the one judge of what a
 * digit is: from_hex and is_hex both rely on its -1.
 */
#include "base/hex.h"

#include "base/errors.h"

namespace murelin {

namespace {
constexpr char DIGITS[] = "0123456789abcdef";
}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 gives DIGITS[10] then DIGITS[7], "a7".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> from_hex(std::string_view text) {
  // Must come before the loop, which reads text[i + 1] without a bounds test; empty text passes
  // and gives no bytes.
  if (text.size() % 2 != 0) throw ValueError("hexadecimal text has an odd length");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) throw ValueError("non-hexadecimal character in hexadecimal text");
    // "3f" gives 3 << 4 | 15 = 63.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

bool is_hex(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

}  // namespace murelin
