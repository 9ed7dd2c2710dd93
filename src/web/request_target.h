// The request target of an HTTP request line, read once for both listeners: its path and query,
// and, for a target in absolute form ("http://host/a"), the host it names. A server must judge
// such a request by the host in the target rather than by the Host header, so the listeners
// check that host too. Pure and thread-safe; never throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murelin::gateway {

// Path and query text of a request target in origin form ("/a?b") or absolute form
// ("http://host/a?b"), split as a standard URL parser splits them; the fragment is dropped.
void split_target(std::string_view target, std::string* path, std::string* query);

// The host and port a request target in absolute form names ("http://user@host:8080/a" gives
// "host:8080", without the user information), or nullopt for a target in origin form ("/a").
// The authority is exactly the part split_target drops, so a request is judged by the host its
// path was taken from.
std::optional<std::string> target_authority(std::string_view target);

// True when a Host value (with or without port) is one of this machine's loopback names:
// localhost, 127.0.0.1 or [::1], in any case.
bool is_loopback_host(std::string_view host);

}  // namespace murelin::gateway
