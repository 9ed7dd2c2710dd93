#include "store/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/text.h"
#include "store/curl_options.h"


namespace murelin::db {
namespace {

struct Transfer {
  HttpResponse response;
  bool too_large = false;
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > MAX_RESPONSE_BYTES) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->response.headers.clear();  // a new response (after 1xx) starts
    return line.size();
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = ascii_lower(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  transfer->response.headers.emplace_back(std::move(name), std::string(value));
  return line.size();
}

// The last line of defence: whatever address libcurl is about to connect to is checked again.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  if (is_blocked_socket_address(&address->addr, address->addrlen)) return CURL_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

std::string pinned_resolve_entry(const CheckedTarget& target) {
  std::string entry = target.host + ":" + std::to_string(target.port) + ":";
  for (std::size_t i = 0; i < target.addresses.size(); ++i) {
    if (i) entry += ",";
    const std::string& address = target.addresses[i];
    entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
  }
  return entry;
}

const char* ca_bundle_from_environment() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return nullptr;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string lower = ascii_lower(name);
  for (const auto& [key, value] : headers) {
    if (key == lower) return value;
  }
  return std::nullopt;
}

HttpResponse http_get(const std::string& url, const CheckedTarget& target, std::chrono::milliseconds time_limit) {
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw std::runtime_error("Fetch failed: cannot create an HTTP client");
  CURL* curl = handle.get();

  // Pin the host name to the checked addresses; a numeric host needs no resolution at all.
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  if (!target.addresses.empty() && !is_ip_address(target.host)) {
    resolve.reset(curl_slist_append(nullptr, pinned_resolve_entry(target).c_str()));
    if (!resolve) throw std::runtime_error("Fetch failed: cannot pin the checked addresses");
  }

  Transfer transfer;
  // Every option is checked: the guard relies on several of them (no redirects followed by
  // libcurl, http and https only, no proxy, the pinned addresses, the socket check).
  CheckedCurlOptions options(curl, "Fetch failed: ");
  options.set(CURLOPT_URL, url.c_str());
  options.set(CURLOPT_HTTPGET, 1L);
  options.set(CURLOPT_USERAGENT, USER_AGENT);
  options.set(CURLOPT_FOLLOWLOCATION, 0L);
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_PROXY, "");
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT, HTTP_TIMEOUT_SECONDS);
  // Fail when less than one byte a second arrives for 10 seconds: a wait on data of 10 s.
  options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  options.set(CURLOPT_LOW_SPEED_TIME, HTTP_TIMEOUT_SECONDS);
  // A trickle of a byte a second passes that test: the whole response has a bound of its own
  // (0 would mean none to libcurl, so at least a millisecond).
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(time_limit.count(), 1)));
  options.set(CURLOPT_ACCEPT_ENCODING, "");
  options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_RESPONSE_BYTES));
  options.set(CURLOPT_SSL_VERIFYPEER, 1L);
  options.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = ca_bundle_from_environment()) options.set(CURLOPT_CAINFO, bundle);
  if (resolve) options.set(CURLOPT_RESOLVE, resolve.get());
  options.set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
  options.set(CURLOPT_WRITEFUNCTION, on_body);
  options.set(CURLOPT_WRITEDATA, &transfer);
  options.set(CURLOPT_HEADERFUNCTION, on_header);
  options.set(CURLOPT_HEADERDATA, &transfer);

  CURLcode code = curl_easy_perform(curl);
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw std::runtime_error("Fetch failed: the response is larger than " +
                             std::to_string(MAX_RESPONSE_BYTES / (1024 * 1024)) + " MiB");
  }
  if (code != CURLE_OK) {
    const std::string text = std::string("Fetch failed: ") + curl_easy_strerror(code);
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT && curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
        os_error == ECONNREFUSED) {
      throw ConnectionRefusedError(text);
    }
    // No connection was ever made: nothing answered, not even with a refusal.
    curl_off_t connected = 0;
    if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0 &&
        (code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT)) {
      throw NoAnswerError(text);
    }
    throw std::runtime_error(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

}  // namespace murelin::db
