/*
 * Decides by text alone how the sign-in treats paths, redirect targets and host names. The
 * functions share only a constant table, and a refusal is an ordinary result: false, "/" or an
 * empty string.
 */
#include "web/login_form.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <iterator>

#include "base/text.h"

namespace murelin::gateway {

namespace {

constexpr const char* PUBLIC_PATHS[] = {"/login", "/opensearch.xml", "/manifest.webmanifest", "/icon-192.png",
                                        "/icon-512.png", "/favicon.ico"};

// A host as compared: lower-case, without port, brackets or a final dot; IP literals in their
// standard text form.
std::string normalise_host_impl(std::string_view text) {
  std::string host = ascii_lower(text);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return "";
    const std::string rest = host.substr(close + 1);
    // After the bracket only a colon and digits may follow: "[::1]:8443" gives "::1", "[::1]x"
    // gives "".
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return "";
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means a port follows; with more, the text is a bare IPv6 literal and stays
    // whole.
    const std::size_t colon = host.find(':');
    if (host.find_first_not_of("0123456789", colon + 1) != std::string::npos) return "";
    host = host.substr(0, colon);
  }
  if (!host.empty() && host.back() == '.') host.pop_back();
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(host, error);
  // Different spellings of one address must compare equal: "0:0:0:0:0:0:0:1" becomes "::1".
  if (!error) return address.to_string();
  return host;
}

}  // namespace

std::string normalise_host(std::string_view text) { return normalise_host_impl(text); }

bool is_public_path(std::string_view path) {
  // The whole path must match, so "/login/" or a path with its query still attached is not public.
  return std::find(std::begin(PUBLIC_PATHS), std::end(PUBLIC_PATHS), path) != std::end(PUBLIC_PATHS);
}

bool is_json_route(std::string_view path) { return path.rfind("/api/", 0) == 0 || path == "/api" || path == "/suggest"; }

std::string local_path_or_root(std::string_view next) {
  if (next.empty() || next[0] != '/') return "/";
  // Browsers read "//host" as another site and treat a backslash like a slash.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return "/";
  for (const char c : next) {
    const auto byte = static_cast<unsigned char>(c);
    // Browsers drop tabs and line breaks inside a URL, which would turn a slash, tab, slash into
    // "//".
    if (byte < 0x20 || byte == 0x7F || c == '\\') return "/";
  }
  return std::string(next);
}

}  // namespace murelin::gateway
