/*
 * Splits ADDRESS:PORT at its last colon, checks the port, then checks the host by the form it has:
 * bracketed IPv6, IPv4 or name. Any failed check gives nullopt.
 */
#include "web/listen_address.h"

#include <boost/asio/ip/address.hpp>

#include "base/integer_text.h"
#include "base/text.h"

namespace murelin::gateway {

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  text = strip_space(text);
  // The last colon is the separator because an IPv6 literal has colons of its own: "[::]:8443"
  // splits into "[::]" and "8443".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  std::int64_t port = 0;
  // The digit test comes first so that a sign or inner space is refused whatever parse_int
  // accepts.
  if (port_text.empty() || port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      !parse_int(port_text, &port) || port < 1 || port > 65535) {
    return std::nullopt;
  }
  boost::system::error_code error;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    const auto address = boost::asio::ip::make_address(host, error);
    if (error || !address.is_v6()) return std::nullopt;
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  } else {
    // Only the error matters here: an IPv4 literal is done, anything else must pass as a name.
    boost::asio::ip::make_address(host, error);
    if (error) {
      // A host name: letters, digits, "-" and "." only.
      for (const char c : host) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return std::nullopt;
      }
    }
  }
  return ListenAddress{host, static_cast<int>(port)};
}

}  // namespace murelin::gateway
