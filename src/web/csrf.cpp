/*
 * Guards form posts with a random token held in one slot per thread. _set_request_token() has to
 * run before _csrf_field() and _check_csrf() on the same thread, otherwise they see the previous
 * token or an empty one.
 */
#include "web/csrf.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <vector>

#include "base/hex.h"
#include "web/templates.h"

namespace murelin::handlers {

namespace {
thread_local std::string _request_local;

bool is_ascii(const std::string& text) {
  for (unsigned char c : text) {
    if (c > 0x7F) return false;
  }
  return true;
}
}  // namespace

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) throw std::runtime_error("secure random source failed");
  return to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

std::string new_csrf_token() { return random_hex(32); }

void _set_request_token(std::string token) { _request_local = std::move(token); }

std::string _get_csrf_token() { return _request_local; }

std::string _csrf_field() {
  return "<input type=\"hidden\" name=\"_csrf\" value=\"" + templates::esc(_request_local) + "\">";
}

bool constant_time_equals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    // Still touch every byte of the submitted text so the time says nothing about the prefix.
    volatile unsigned char sink = 0;
    for (char c : a) sink = sink | static_cast<unsigned char>(c);
    (void)sink;
    return false;
  }
  // CRYPTO_memcmp reads the given length from both texts, hence the size check first.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool _check_csrf(const FormFields& body) {
  const std::string submitted = body.first("_csrf", "");
  const std::string expected = _request_local;
  // Two empty texts compare equal, so without this a form with no token would pass on a thread
  // that has none set.
  if (submitted.empty() || expected.empty()) return false;
  if (!is_ascii(submitted) || !is_ascii(expected)) return false;
  return constant_time_equals(submitted, expected);
}

}  // namespace murelin::handlers
