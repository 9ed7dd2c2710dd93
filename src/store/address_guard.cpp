/*
 * Decides whether an address, or the host of a URL, lies in a network of BLOCKED_NETWORKS.
 * Addresses given as text and as socket addresses are both reduced to raw bytes and meet in
 * blocked_network_of, so a check by URL and one at connect time follow the same rules.
 * check_url_target splits the URL, resolves the host and tests the addresses before returning
 * them. The state shared between calls is the parsed network list, which stays constant once
 * built.
 */
#include "store/address_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/text.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

struct Network {
  int family;  // AF_INET or AF_INET6
  // In network byte order, as inet_pton writes it; an IPv4 prefix fills the first 4 bytes and the
  // rest stay zero.
  std::array<unsigned char, 16> prefix;
  int bits;
  // Views the constant in BLOCKED_NETWORKS, so it can be handed to callers without a lifetime
  // limit.
  std::string_view text;
};

std::vector<Network> parse_blocked_networks() {
  std::vector<Network> networks;
  for (std::string_view text : BLOCKED_NETWORKS) {
    std::size_t slash = text.find('/');
    std::string address(text.substr(0, slash));
    Network network{};
    network.text = text;
    network.bits = std::stoi(std::string(text.substr(slash + 1)));
    network.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    inet_pton(network.family, address.c_str(), network.prefix.data());
    networks.push_back(network);
  }
  return networks;
}

// Parsed at the first call; C++ makes the initialization of a local static thread-safe.
const std::vector<Network>& blocked_networks() {
  static const std::vector<Network> networks = parse_blocked_networks();
  return networks;
}

bool in_network(const unsigned char* address, const Network& network) {
  int full = network.bits / 8;
  if (std::memcmp(address, network.prefix.data(), full) != 0) return false;
  int rest = network.bits % 8;
  // Needed before address[full] is read: for ::1/128 full is 16, one past the last byte.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (address[full] & mask) == (network.prefix[full] & mask);
}

bool is_v4_mapped(const unsigned char* v6) {
  static constexpr unsigned char PREFIX[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(v6, PREFIX, 12) == 0;
}

std::optional<std::string_view> blocked_network_of(int family, const unsigned char* address) {
  if (family == AF_INET6 && is_v4_mapped(address)) {
    family = AF_INET;
    address += 12;
  }
  for (const Network& network : blocked_networks()) {
    if (network.family == family && in_network(address, network)) return network.text;
  }
  return std::nullopt;
}

std::string numeric_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

std::vector<std::string> system_resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo may list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  std::vector<std::string> addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    std::string text = numeric_text(entry->ai_addr);
    if (!text.empty()) addresses.push_back(text);
  }
  return addresses;
}

std::optional<std::string_view> blocked_network(const std::string& ip) {
  unsigned char buffer[16];
  if (inet_pton(AF_INET, ip.c_str(), buffer) == 1) return blocked_network_of(AF_INET, buffer);
  if (inet_pton(AF_INET6, ip.c_str(), buffer) == 1) return blocked_network_of(AF_INET6, buffer);
  return std::nullopt;
}

bool is_ip_address(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

bool is_blocked_socket_address(const sockaddr* address, socklen_t length) {
  // The length is checked before the cast, so nothing past the caller's structure is read.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return blocked_network_of(AF_INET, reinterpret_cast<const unsigned char*>(&v4->sin_addr)).has_value();
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return blocked_network_of(AF_INET6, v6->sin6_addr.s6_addr).has_value();
  }
  return true;  // anything else (unix sockets and the like) is never a web target
}

CheckedTarget check_url_target(const std::string& url, const Resolver& resolver) {
  UrlParts parts = split_url(url);
  HostPort host_port = split_host_port(parts.netloc);  // an invalid port fails before the host is read
  CheckedTarget target;
  target.port = host_port.port.value_or(0);
  // A missing port arrives here as 0 and takes the scheme's default.
  if (target.port == 0) target.port = parts.scheme == "https" ? 443 : 80;
  if (host_port.host.empty()) throw ValueError("No hostname in URL: " + url);
  target.host = host_port.host;
  target.addresses = resolver(target.host, target.port);
  if (target.addresses.empty()) throw UnresolvedHostError("Cannot resolve hostname: " + ascii_lower(target.host));
  // One blocked address refuses the whole target, even when others are allowed, since a connection
  // may use any address in the list.
  for (const std::string& address : target.addresses) {
    if (blocked_network(address)) throw BlockedAddressError("URL resolves to blocked address: " + address);
  }
  return target;
}

bool names_local_host(const std::string& url) {
  try {
    const std::string host = ascii_lower(split_host_port(split_url(url).netloc).host);
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    // A host that is no numeric address gives nullopt here, hence false, without being resolved.
    return blocked_network(host).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void _validate_url_target(const std::string& url) { check_url_target(url); }

}  // namespace murelin::db
