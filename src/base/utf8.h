// The one UTF-8 codec of the system: decoding byte strings that may be ill-formed, encoding code
// points, and the few code-point counts the text fields need.
//
// Every function is pure and thread-safe and never throws. Inputs are byte strings from outside
// (pages, forms, peers) that may hold any bytes. Ill-formed input is replaced, never refused:
// by default one U+FFFD per maximal ill-formed subpart (the practice the Unicode standard
// recommends, and what browsers and common decoders produce), so a truncated sequence that is a
// valid prefix counts once. The tokenizer's decoder replaces each offending byte on its own
// instead (Utf8Replacement::per_byte), because its token counts were fixed with that rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace murelin {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// One step of decoding: the code point at a position and the bytes it takes.
struct Utf8Step {
  char32_t code_point;  // U+FFFD when !well_formed
  std::size_t length;   // >= 1; for an ill-formed sequence, the length of its maximal subpart
  bool well_formed;
};

// Decodes the sequence that starts at bytes[position] (position < bytes.size()). A well-formed
// sequence gives its code point and length. An ill-formed one gives U+FFFD and the length of the
// maximal subpart starting there: the longest prefix of a well-formed sequence (at least one
// byte), so that a decoder that steps by length replaces each subpart once.
Utf8Step next_utf8(std::string_view bytes, std::size_t position);

// How a decoder replaces ill-formed input.
enum class Utf8Replacement {
  maximal_subpart,  // one U+FFFD per maximal ill-formed subpart
  per_byte,         // one U+FFFD per byte of every ill-formed subpart
};

// The bytes with every ill-formed sequence replaced by U+FFFD (maximal subparts); well-formed
// input comes back unchanged. The result is always well-formed.
std::string make_valid_utf8(std::string_view bytes);
// True when bytes are well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The code points of bytes, ill-formed input replaced as replacement says.
std::u32string decode_utf8(std::string_view bytes,
                           Utf8Replacement replacement = Utf8Replacement::maximal_subpart);

// Appends the encoding of one code point (no check for surrogates or range).
void append_utf8(std::string& out, char32_t code_point);
// The encoding of a code-point string (append_utf8 of each).
std::string encode_utf8(std::u32string_view code_points);

// Number of code points, each byte of an ill-formed subpart counted as one.
std::size_t count_code_points(std::string_view text);
// The first max_code_points code points of text, counted as count_code_points does; never splits
// a well-formed sequence.
std::string_view first_code_points(std::string_view text, std::size_t max_code_points);

}  // namespace murelin
