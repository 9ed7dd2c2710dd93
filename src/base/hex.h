// Hexadecimal text of bytes, both ways: the one codec for hashes, tokens, digests and escapes.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murelin {

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit_value(char c);

// Lower-case hexadecimal text of the bytes, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The bytes of hexadecimal text (either case). Throws murelin::ValueError on an odd length or a
// character that is not a hexadecimal digit.
std::vector<std::uint8_t> from_hex(std::string_view text);

// True when text is not empty and every character is a hexadecimal digit (either case).
bool is_hex(std::string_view text);

}  // namespace murelin
