// The pure rules of the network listener's sign-in, kept apart from sessions and sockets so
// that they can be fuzzed alone: which paths are public, which answer JSON, where a sign-in may
// lead next, and how a Host header is compared. Pure and thread-safe; never throw.
#pragma once

#include <string>
#include <string_view>

namespace murelin::gateway {

// Paths answered on the network listener without sign-in; none of them shows library data,
// settings, the identity or the destination hash there.
bool is_public_path(std::string_view path);
// Routes whose answers are JSON: refused with 401 rather than sent to the sign-in page.
bool is_json_route(std::string_view path);
// next when it is a path on this site ("/x"), else "/": not "//host", "/\host", "http:...", nor
// anything with control characters or a backslash.
std::string local_path_or_root(std::string_view next);
// A host as compared with the names the listener answers to: lower-case, without port,
// brackets or a final dot; IP literals in their standard text form; "" when the text is not a
// host (a bad port, an unclosed bracket).
std::string normalise_host(std::string_view text);

}  // namespace murelin::gateway
