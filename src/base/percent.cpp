/*
 * Converts text to and from percent escapes byte by byte, and splits form text into pairs on top
 * of the decoder. Decoding gathers all bytes before repairing the UTF-8, because one character may
 * span several escapes. Both encoders share one loop and differ only in which bytes they keep.
 */
#include "base/percent.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace murelin {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". Output is not scanned again, so "%2541" becomes "%41".
      bytes.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return make_valid_utf8(bytes);
}

namespace {

// text with every byte for which keep() is false written as "%XX" (upper-case digits).
template <class Keep>
std::string encode_bytes(std::string_view text, Keep keep) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte above 0x7F would be negative and index outside DIGITS.
    const auto byte = static_cast<unsigned char>(c);
    if (keep(c)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(DIGITS[byte >> 4]);
      out.push_back(DIGITS[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  return encode_bytes(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

std::string percent_encode_spaces_and_controls(std::string_view text) {
  return encode_bytes(text, [](char c) { return static_cast<unsigned char>(c) > 0x20; });
}

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; a trailing "&" yields one empty
  // piece, dropped below.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || equals + 1 == piece.size()) continue;
    // Decoded only after splitting, so an escaped separator stays in the value: "a=1%262" gives a
    // and "1&2".
    pairs.emplace_back(percent_decode(piece.substr(0, equals), true), percent_decode(piece.substr(equals + 1), true));
  }
  return pairs;
}

}  // namespace murelin
