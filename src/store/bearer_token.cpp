/*
 * Splits an Authorization value at its first blank into scheme and credentials, returning the
 * latter as a view that lives only as long as the caller's text.
 */
#include "store/bearer_token.h"

namespace murelin::db {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters of text only, so lower must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  const std::string_view value = trim_blanks(authorization);
  std::size_t end = 0;
  while (end < value.size() && !is_blank(value[end])) ++end;
  if (!equals_ignoring_case(value.substr(0, end), "bearer")) return std::nullopt;
  // "Bearer" alone gives an empty view, not nullopt.
  return trim_blanks(value.substr(end));
}

}  // namespace murelin::db
