/*
 * Repairs, encodes, trims, counts and cuts UTF-8 text. sequence_length holds the rules for
 * well-formed input, and two kinds of caller use it differently. make_valid_utf8 replaces each
 * ill-formed prefix as one unit, while trimming, counting and cutting go through decode_at, which
 * takes one bad byte at a time. So the bytes E2 82 alone count as two before repair and as one
 * after it.
 */
#include "store/utf8_text.h"

namespace murelin::db {
namespace {

// Length of the well-formed sequence at the start of bytes, or 0 when it is ill-formed; in that
// case *subpart receives the length of its maximal valid prefix (at least 1), which is replaced
// as one unit.
std::size_t sequence_length(std::string_view bytes, std::size_t* subpart, char32_t* code_point) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // bytes must not be empty; the callers check their position against the end first.
  const unsigned char lead = b[0];
  *subpart = 1;
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  std::size_t length;
  // The range of the second byte, narrowed for four leads: E0 and F0 would otherwise admit
  // overlong forms, ED surrogates, and F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 to FF.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= n) return 0;
    const unsigned char c = b[i];
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // *subpart now holds the number of bytes accepted. E2 82 41 stops here with 2, so repair
    // writes one replacement character and reads 41 afresh.
    if (c < lo || c > hi) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (c & 0x3F);
    *subpart = i + 1;
  }
  *code_point = value;
  return length;
}

// Decodes one code point at position i; invalid bytes decode as themselves, one at a time.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* length) {
  std::size_t subpart;
  char32_t cp = 0;
  std::size_t len = sequence_length(text.substr(i), &subpart, &cp);
  if (len == 0) {
    *length = 1;
    return static_cast<unsigned char>(text[i]);
  }
  *length = len;
  return cp;
}

// Start of the code point that ends just before position end.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // end must be above 0.
  std::size_t start = end - 1;
  std::size_t steps = 0;
  // A sequence has at most three continuation bytes, so the walk back is bounded.
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  std::size_t length;
  decode_at(text, start, &length);
  // A sequence that does not finish exactly at end leaves the last byte as its own unit. For 41 80
  // the walk reaches 41, whose length is 1, so the position of 80 is returned.
  return start + length == end ? start : end - 1;
}

}  // namespace

std::string make_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for runs of ASCII.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= bytes.size()) break;
    std::size_t subpart;
    char32_t cp;
    std::size_t length = sequence_length(bytes.substr(i), &subpart, &cp);
    if (length) {
      out.append(bytes.data() + i, length);
      i += length;
    } else {
      out.append(REPLACEMENT_CHARACTER);
      i += subpart;
    }
  }
  return out;
}

// Does not check cp: the output is well-formed only for values up to U+10FFFF that are not
// surrogates.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 (0xC0 | 3) and A9 (0x80 | 0x29).
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result points into text's storage and must not outlive it.
std::string_view strip_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length;
    char32_t cp = decode_at(text, begin, &length);
    if (!is_unicode_space(cp)) break;
    begin += length;
  }
  std::size_t end = text.size();
  // begin is the floor: text of spaces alone was used up from the front and gives an empty view.
  while (end > begin) {
    if (static_cast<unsigned char>(text[end - 1]) < 0x80) {
      if (!is_unicode_space(static_cast<unsigned char>(text[end - 1]))) break;
      --end;
      continue;
    }
    std::size_t start = previous_start(text, end);
    std::size_t length;
    char32_t cp = decode_at(text, start, &length);
    // Decoding can look past end into bytes already trimmed, so the length must match too.
    if (start + length != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    decode_at(text, i, &length);
    i += length;
    ++count;
  }
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t i = 0;
  // Cuts fall between units, so a well-formed sequence is never split; a shorter text comes back
  // whole.
  for (std::size_t count = 0; i < text.size() && count < max_code_points; ++count) {
    std::size_t length;
    decode_at(text, i, &length);
    i += length;
  }
  return text.substr(0, i);
}

// Bytes from 0x80 up stay as they are, so the length is unchanged and positions in the result fit
// the original.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace murelin::db
