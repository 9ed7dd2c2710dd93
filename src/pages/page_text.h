// Text helpers shared by the page handlers: white space and case as the user's text has them
// (Unicode, not only ASCII). All functions are pure and thread-safe; invalid UTF-8 in the input
// becomes U+FFFD in the output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::handlers {

// Splits text at runs of Unicode white space; leading and trailing white space yields no word.
std::vector<std::string> split_words(std::string_view text);

// text without leading and trailing Unicode white space (returned unchanged when there is none).
std::string strip_text(std::string_view text);

// The full lower-case form of text, character by character.
std::string lower_text(std::string_view text);

// A count with its noun: "1 page", "2 pages", "0 pages" (one when count is 1, else many).
std::string counted(std::int64_t count, std::string_view one, std::string_view many);

}  // namespace murelin::handlers
