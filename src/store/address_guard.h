// The private-network guard of page fetching: a fetch target must not resolve to this machine
// or to a private or link-local network.
//
// A target is checked by resolving its host once; the request is then pinned to exactly the
// addresses that passed (see http_client.h), so a name that resolves differently at connect
// time cannot reach a blocked network. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is judged
// as the IPv4 address it carries.
//
// All functions are thread-safe; resolution blocks the calling thread.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace murelin::db {

// The ValueError of a host name that does not resolve (any more): the link check tells such a
// page from one that cannot be fetched for other reasons.
class UnresolvedHostError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The ValueError of a target that resolves into a blocked network: imports never keep such an
// address, not even by its title, so that no name of this machine or its network is stored.
class BlockedAddressError : public ValueError {
 public:
  using ValueError::ValueError;
};

// True when the host of url names this machine or its network without a lookup: a numeric
// address in a blocked network, or localhost and its subdomains. Never throws; false for text
// that is no URL.
bool names_local_host(const std::string& url);

// The networks a fetch target must not resolve into, in the order in which they are tested.
inline constexpr std::string_view BLOCKED_NETWORKS[] = {
    "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
    "0.0.0.0/8",      "::1/128",    "fc00::/7",      "fe80::/10"};

// Resolves host for TCP at port, all address families, and returns the numeric addresses in
// the resolver's order (empty when resolution fails). May throw nothing else.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

// The system resolver (getaddrinfo).
std::vector<std::string> system_resolve(const std::string& host, int port);

// The blocked network that the numeric address ip lies in, or nullopt when it is allowed or is
// not an address at all.
std::optional<std::string_view> blocked_network(const std::string& ip);
// True when text is a numeric IPv4 or IPv6 address.
bool is_ip_address(const std::string& text);
// The same test for a socket address (used when a connection is about to be opened).
bool is_blocked_socket_address(const sockaddr* address, socklen_t length);

// A target that passed the check: the addresses every connection to it must use.
struct CheckedTarget {
  std::string host;  // as in the URL, brackets of an IPv6 literal removed
  int port = 0;
  std::vector<std::string> addresses;  // numeric, in the resolver's order, all allowed
};

// Checks the target of url and returns the allowed addresses. Throws ValueError with
// "No hostname in URL: {url}", "Cannot resolve hostname: {host}" (host lower-cased; thrown as
// UnresolvedHostError), "URL resolves to blocked address: {ip}" (as BlockedAddressError), or the invalid-port error of
// clean_url.
CheckedTarget check_url_target(const std::string& url, const Resolver& resolver = system_resolve);

// check_url_target without its result.
void _validate_url_target(const std::string& url);

}  // namespace murelin::db
