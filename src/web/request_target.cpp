/*
 * Cuts a request target into authority, path and query by plain text search, and tests whether a
 * host is a loopback name. split_target and target_authority share one parse, each passing null
 * for the parts it does not want. Nothing is percent-decoded on the way.
 */
#include "web/request_target.h"

#include <cctype>

#include "base/text.h"

namespace murelin::gateway {

namespace {

// The one reading of a request target: path, query and, for the absolute form, the authority
// the path belongs to. split_target and target_authority must agree on what the authority is.
void split_target_parts(std::string_view target, std::string* path, std::string* query,
                        std::optional<std::string>* authority) {
  std::string_view rest = target;
  // A scheme: letters, digits, "+", "-", "." before the first ":", starting with a letter.
  std::size_t colon = rest.find(':');
  // A target in origin form starts with "/", so a colon later in its path, as in "/a:b", is not
  // taken for the end of a scheme.
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  // With the scheme removed, "//user@host:8080/a?b" gives the authority "host:8080", the path "/a"
  // and the query "b".
  if (rest.substr(0, 2) == "//") {
    std::size_t end = rest.find_first_of("/?#", 2);
    std::string_view named = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    if (const std::size_t at = named.rfind('@'); at != std::string_view::npos) named.remove_prefix(at + 1);
    if (authority) *authority = std::string(named);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment goes first, so that a "?" inside it starts no query: "/a#b?c" has the path "/a"
  // and an empty query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::size_t question = rest.find('?');
  if (path) *path = std::string(rest.substr(0, question));
  if (query) *query = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
}

}  // namespace

void split_target(std::string_view target, std::string* path, std::string* query) {
  split_target_parts(target, path, query, nullptr);
}

std::optional<std::string> target_authority(std::string_view target) {
  std::optional<std::string> authority;
  split_target_parts(target, nullptr, nullptr, &authority);
  return authority;
}

bool is_loopback_host(std::string_view host_text) {
  std::string host = ascii_lower(host_text);
  // An IPv6 address holds colons itself, so its port is looked for after the bracket: "[::1]:8080"
  // becomes "[::1]".
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
  } else if (std::size_t colon = host.find(':'); colon != std::string::npos) {
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    host = host.substr(0, colon);
  }
  // The whole name must match, so "localhost.example" is refused.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace murelin::gateway
