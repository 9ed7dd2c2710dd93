// One HTTP GET over libcurl, as page fetching needs it: the request goes only to addresses that
// passed the private-network guard, redirects are not followed, and the response is read into
// memory up to MAX_RESPONSE_BYTES.
//
// Requests use the User-Agent "Murelin/1.0", accept compressed responses, wait at most 10 s for
// the connection and 10 s for each piece of data, end when the whole response has not arrived
// within the caller's time limit, speak only http and https, ignore proxy
// settings (a proxy would connect to targets the guard never saw), and verify certificates
// against the system's CA bundle or the one named by SSL_CERT_FILE or CURL_CA_BUNDLE.
//
// Thread-safe: each call uses its own handle. libcurl's global initialisation runs once.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/address_guard.h"

namespace murelin::db {

// The largest response body (after decompression) that is read.
inline constexpr std::size_t MAX_RESPONSE_BYTES = 20 * 1024 * 1024;
inline constexpr long HTTP_TIMEOUT_SECONDS = 10;
// The longest one response may take as a whole. A server that sends a byte now and then never
// lets a single wait on data run out, so without this bound it could hold the fetch for ever.
inline constexpr std::chrono::milliseconds HTTP_RESPONSE_TIME_LIMIT{60000};
inline constexpr const char* USER_AGENT = "Murelin/1.0";

// The failure of a transfer whose every connection attempt was refused (nothing listens on the
// port any more), as the link check needs to tell it from other failures. Its text is that of
// any failed connection.
class ConnectionRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The failure of a transfer that reached no server at all: no connection was made (nor refused)
// before the time ran out or the network gave up (unreachable, down). From one page this looks
// like a dead site; from every page at once it is a machine that is offline. Its text is that
// of the failure.
class NoAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in arrival order
  std::string body;                                          // decompressed bytes
  // The first header of that name (any case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// GETs url, connecting only to target.addresses (as checked by check_url_target for this URL).
// Connections to any blocked address are refused even so. Throws std::runtime_error for
// failures of the transfer (refused, as ConnectionRefusedError; no connection made, as
// NoAnswerError; reset, timeout, TLS, unsupported scheme), for a response
// not complete within time_limit ("Fetch failed: Timeout was reached", as for the other
// time-outs) and for a body larger than MAX_RESPONSE_BYTES; the texts never repeat the URL.
HttpResponse http_get(const std::string& url, const CheckedTarget& target,
                      std::chrono::milliseconds time_limit = HTTP_RESPONSE_TIME_LIMIT);

}  // namespace murelin::db
