/*
 * Decodes UTF-8 into code points, works on those and encodes the result again, so that white space
 * and case follow Unicode rather than single bytes.
 */
#include "pages/page_text.h"

#include "base/text.h"
#include "base/utf8.h"
#include "semantic/unicode_text.h"

namespace murelin::handlers {

namespace unicode = embeddings::unicode;

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t cp : decode_utf8(text)) {
    if (is_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      current.clear();
    } else {
      append_utf8(current, cp);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string strip_text(std::string_view text) {
  const std::u32string cps = decode_utf8(text);
  const std::u32string_view stripped = strip_space(std::u32string_view(cps));
  // Nothing to strip: keep the bytes as they came.
  if (stripped.size() == cps.size()) return std::string(text);
  return encode_utf8(stripped);
}

std::string lower_text(std::string_view text) {
  std::u32string lowered;
  // Only a first guess at the size: text has at least as many bytes as characters, and the string
  // can still grow.
  lowered.reserve(text.size());
  for (char32_t cp : decode_utf8(text)) unicode::append_lowercase(lowered, cp);
  return encode_utf8(lowered);
}

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace murelin::handlers
