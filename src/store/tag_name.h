// The form a tag's name is stored in. Kept apart from the tag store so that code without a
// database (the search query's parsing, its fuzz target) reads tag names the same way.
#pragma once

#include <string>
#include <string_view>

namespace murelin::handlers {

// The name text is stored under as a tag: trimmed of white space, each code point lower-cased
// by Unicode's simple mapping; ill-formed bytes are kept as they are.
std::string _tag_name(std::string_view text);

}  // namespace murelin::handlers
