/*
 * Classifies white space and cuts it from both ends of a text. trim compares single bytes with
 * ASCII_SPACE, while the byte-string strip_space decodes with next_utf8 from each end and asks
 * is_space, as is_blank does through it. The trimmed results are views into the caller's buffer,
 * so they must not outlive it.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace murelin {

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_space(char32_t c) { return is_white_space(c) || (c >= 0x1C && c <= 0x1F); }

std::string_view trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(ASCII_SPACE);
  if (begin == std::string_view::npos) return {};
  // A byte outside the set was found above, so the backward search cannot return npos.
  return text.substr(begin, text.find_last_not_of(ASCII_SPACE) - begin + 1);
}

std::string_view strip_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Step step = next_utf8(text, begin);
    if (!step.well_formed || !is_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes before end.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Step step = next_utf8(text, start);
    // The sequence must finish exactly at end. For a tail of E3 80 80 80 the step back reaches E3,
    // which decodes as U+3000 with length 3, so the stray last byte stops the loop and stays.
    if (!step.well_formed || start + step.length != end || !is_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::u32string_view strip_space(std::u32string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return strip_space(text).empty(); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace murelin
