// JSON for the system's documents: the writer that every JSON response uses, and a reader that
// turns untrusted JSON text (peers' site lists, import files) into a Value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/value.h"

namespace murelin {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes value as JSON: 2-space indentation, one member or element per line, "key": value,
// "[]" and "{}" for empty containers, members in map order, null for a missing value. Every
// character outside printable ASCII (DEL included) is a \u escape with lower-case hex digits
// (a surrogate pair above U+FFFF); invalid UTF-8 is written as U+FFFD. Bytes are written as
// text. Never throws for any Value.
std::string to_json(const Value& value);

// Parses JSON text into a Value (objects keep member order; a repeated key keeps its last
// value). Throws JsonError with the parser's message for invalid JSON, invalid UTF-8, or
// nesting deeper than max_depth.
Value parse_json(std::string_view text, std::size_t max_depth = 256);

}  // namespace murelin
