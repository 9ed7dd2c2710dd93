// Reading the token of an "Authorization: Bearer TOKEN" header value. Pure and thread-safe: it
// only looks at the text it is given, so it is safe on any outside input.
#pragma once

#include <optional>
#include <string_view>

namespace murelin::db {

// The credentials of an Authorization value that uses the Bearer scheme (the scheme name in any
// case, then spaces or tabs, then the token), with white space around the token removed; the
// result is a view into authorization and may be empty or malformed, which no stored token
// matches. nullopt when the value names another scheme (Basic, ...) or is empty: the client
// then presented no API token at all.
std::optional<std::string_view> bearer_token(std::string_view authorization);

}  // namespace murelin::db
