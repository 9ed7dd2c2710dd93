/*
 * Converts between UTF-8 bytes and code points. Decoding goes through next_utf8, which judges one
 * sequence and reports a length of at least one, so the loops stepping by it end on any bytes.
 * They differ in how they treat an ill-formed step: replace it, reject the input, or advance one
 * byte. Encoding runs through append_utf8.
 */
#include "base/utf8.h"

namespace murelin {

Utf8Step next_utf8(std::string_view bytes, std::size_t position) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[position + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  // The lead byte fixes the length and the range of the second byte (Unicode's table of
  // well-formed sequences: E0 and F0 exclude overlong forms, ED the surrogates, F4 what lies
  // above U+10FFFF); later bytes are 80..BF.
  std::size_t length;
  // Only the second byte's range narrows. In E0 80 80 the first 80 is below 0xA0, so E0 fails
  // alone with length 1, and each 80 then fails as a lead.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // The k bytes so far fit a well-formed sequence, so input ending in E2 82 gives length 2.
    if (position + k >= bytes.size()) return {0xFFFD, k, false};
    const unsigned char c = byte(k);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {0xFFFD, k, false};
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  return {value, length, true};
}

std::string make_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are copied whole.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= bytes.size()) break;
    const Utf8Step step = next_utf8(bytes, i);
    if (step.well_formed) {
      out.append(bytes.data() + i, step.length);
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    if (!step.well_formed) return false;
    i += step.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes, Utf8Replacement replacement) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    if (step.well_formed || replacement == Utf8Replacement::maximal_subpart) {
      out.push_back(step.code_point);
      i += step.length;
    } else {
      out.push_back(0xFFFD);
      // Stepping one byte lands on a continuation byte, which cannot lead and so fails again: a
      // cut-off E2 82 gives two U+FFFD here, but one with maximal_subpart.
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9 the top bits give C3 and the low six give A9.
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

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

namespace {
// Bytes taken by the code point at i when each byte of an ill-formed subpart counts alone.
std::size_t step_per_byte(std::string_view text, std::size_t i) {
  const Utf8Step step = next_utf8(text, i);
  // Keeps the counts equal to the length of decode_utf8's per_byte result.
  return step.well_formed ? step.length : 1;
}
}  // namespace

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += step_per_byte(text, i)) ++count;
  return count;
}

std::string_view first_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t i = 0;
  // i moves by whole steps, so the cut falls between sequences; a shorter text comes back whole.
  for (std::size_t count = 0; i < text.size() && count < max_code_points; ++count) i += step_per_byte(text, i);
  return text.substr(0, i);
}

}  // namespace murelin
