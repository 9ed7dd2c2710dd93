// The address of the network listener as the user writes it: ADDRESS:PORT, where ADDRESS is an
// IPv4 literal, an IPv6 literal in brackets ([::]:8443) or a host name. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murelin::gateway {

struct ListenAddress {
  std::string host;  // without brackets
  int port = 0;      // 1 to 65535
};

// The parsed address, or nullopt when text is not of that form.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace murelin::gateway
