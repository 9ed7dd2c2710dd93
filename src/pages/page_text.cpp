#include "pages/page_text.h"

#include "semantic/unicode_text.h"

namespace murelin::handlers {

namespace unicode = embeddings::unicode;

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t cp : unicode::decode_utf8(text)) {
    if (unicode::is_python_space(cp)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      unicode::append_utf8(current, cp);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string strip_text(std::string_view text) {
  const std::vector<char32_t> cps = unicode::decode_utf8(text);
  std::size_t start = 0, end = cps.size();
  while (start < end && unicode::is_python_space(cps[start])) ++start;
  while (end > start && unicode::is_python_space(cps[end - 1])) --end;
  // Nothing to strip: keep the bytes as they came.
  if (start == 0 && end == cps.size()) return std::string(text);
  return unicode::encode_utf8(std::u32string_view(cps.data() + start, end - start));
}

std::string lower_text(std::string_view text) {
  std::u32string lowered;
  lowered.reserve(text.size());
  for (char32_t cp : unicode::decode_utf8(text)) unicode::append_lowercase(lowered, cp);
  return unicode::encode_utf8(lowered);
}

}  // namespace murelin::handlers
