// Unicode character properties for the tokenizer, from utf8proc. Decoding and encoding UTF-8
// and the white-space sets are in base/utf8.h and base/text.h. All functions are pure and
// thread-safe.
#pragma once

#include <string>

namespace murelin::embeddings::unicode {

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
