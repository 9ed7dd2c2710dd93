// White space, trimming and lower-casing: the one definition of each that every layer shares.
//
// Two trims exist because two kinds of text exist. Protocol text (headers, cookies, form fields,
// configuration lines, hex hashes) is trimmed of ASCII white space only, so a byte of a UTF-8
// sequence is never taken for space. Page and user text (titles, tags, chunks) is stripped of
// Unicode white space. All functions are pure and thread-safe and never throw.
#pragma once

#include <string>
#include <string_view>

namespace murelin {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view ASCII_SPACE = " \t\n\v\f\r";

// Unicode's White_Space property.
bool is_white_space(char32_t code_point);
// The white space that text pieces are stripped of and that splits words: White_Space plus the
// information separators U+001C..U+001F (the set Python's str.isspace() and str.split() use).
bool is_space(char32_t code_point);

// text without leading and trailing ASCII_SPACE.
std::string_view trim(std::string_view text);
// text without leading and trailing is_space characters. Ill-formed UTF-8 is never space, so
// it stays where it is.
std::string_view strip_space(std::string_view text);
std::u32string_view strip_space(std::u32string_view text);
// True when text is empty or holds only is_space characters.
bool is_blank(std::string_view text);

// ASCII-only lower-casing; every other byte is copied unchanged.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

}  // namespace murelin
