// Small UTF-8 text helpers shared by URL canonicalisation and page extraction.
//
// Every function is pure and thread-safe. Inputs are byte strings that may hold invalid
// UTF-8; only make_valid_utf8 promises valid output, the others work on code points where the
// input is valid and on single bytes where it is not.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murelin::db {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Copies bytes, replacing every ill-formed sequence by U+FFFD. A truncated sequence that is a
// valid prefix counts as one ill-formed sequence (the "maximal subpart" practice of Unicode),
// so the result matches what common decoders with error replacement produce.
std::string make_valid_utf8(std::string_view bytes);
// Appends the encoding of one code point (no validation of surrogates).
void append_utf8(std::string& out, char32_t code_point);

// True for the characters that count as white space when text pieces are stripped: ASCII
// white space, the information separators 0x1C-0x1F, NEL, no-break space and the Unicode space
// separators, line and paragraph separators.
bool is_unicode_space(char32_t code_point);
// The text without leading and trailing white space (as defined above).
std::string_view strip_unicode_space(std::string_view text);

// Number of code points (each invalid byte counts as one).
std::size_t count_code_points(std::string_view text);
// The first max_code_points code points of text (never splits a valid sequence).
std::string_view first_code_points(std::string_view text, std::size_t max_code_points);

// ASCII-only lower-casing; other bytes are copied unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace murelin::db
