// Small Unicode helpers over UTF-8 text, shared by the tokenizer and the chunker.
// Character properties come from utf8proc; all functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::embeddings::unicode {

// Decodes UTF-8 into code points. A byte sequence that is not valid UTF-8 becomes U+FFFD, one
// per offending byte, so outside text never stops a decode.
std::vector<char32_t> decode_utf8(std::string_view text);
// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(const std::u32string_view cps);

// Whitespace as Python's str.isspace() sees it (str.split() without arguments splits at runs
// of these): the White_Space characters plus the information separators U+001C..U+001F.
bool is_python_space(char32_t cp);
// True when text is empty or holds only is_python_space characters.
bool is_blank(std::string_view text);
// Unicode's White_Space property (what Rust's char::is_whitespace tests).
bool is_white_space(char32_t cp);
// General category Cc, Cf, Co or Cs.
bool is_control_or_format(char32_t cp);
// General category Mn.
bool is_nonspacing_mark(char32_t cp);
// General category P* (Pc, Pd, Ps, Pe, Pi, Pf, Po).
bool is_punctuation(char32_t cp);
// The CJK ideograph blocks that BERT tokenizers surround with spaces.
bool is_cjk_ideograph(char32_t cp);
// Canonical decomposition (NFD) of one code point, appended to out.
void append_canonical_decomposition(std::u32string& out, char32_t cp);
// Per-character full lower-case mapping (U+0130 gives two code points), appended to out.
void append_lowercase(std::u32string& out, char32_t cp);

}  // namespace murelin::embeddings::unicode
