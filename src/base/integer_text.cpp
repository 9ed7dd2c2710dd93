/*
 * Takes the sign by hand, reads the digits as an unsigned magnitude and applies the sign last, so
 * the range check never overflows a signed number.
 */
#include "base/integer_text.h"

#include <charconv>

namespace murelin {

bool parse_int(std::string_view text, std::int64_t* out, bool allow_space) {
  if (allow_space) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // from_chars stops at the first non-digit, so an end short of the text means trailing
  // characters, as in "12x".
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // The negative side reaches one further: "-9223372036854775808" passes, "9223372036854775808"
  // does not.
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

}  // namespace murelin
