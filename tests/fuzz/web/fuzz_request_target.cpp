// The request line as a client sends it ("METHOD TARGET VERSION"; without spaces, the whole
// input is the target), in origin or absolute form. Whatever comes in, reading the target never
// fails; its path holds no query or fragment; a target that starts with "//", after a scheme or
// without one, always names a host, so that no request escapes the host check; that host holds
// no path, query, fragment or user information; and a host judged a loopback name compares as
// one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/login_form.h"
#include "web/request_target.h"

namespace {

// The target with its scheme taken off, when it starts with one ("http:" and the like).
std::string_view after_scheme(std::string_view target) {
  const std::size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon == 0) return target;
  if (!((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z'))) return target;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = target[i];
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '+' && c != '-' && c != '.') return target;
  }
  return target.substr(colon + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string_view target = line;
  if (const std::size_t first = line.find(' '); first != std::string_view::npos) {
    target = line.substr(first + 1);
    target = target.substr(0, target.find(' '));
  }

  std::string path, query;
  murelin::gateway::split_target(target, &path, &query);
  require(path.find('?') == std::string::npos && path.find('#') == std::string::npos, "a path holds no query");
  require(target.find(path) != std::string_view::npos, "the path is a part of the target");

  const std::optional<std::string> authority = murelin::gateway::target_authority(target);
  require(authority.has_value() == (after_scheme(target).substr(0, 2) == "//"),
          "a target names a host exactly when it is in absolute form");
  if (authority) {
    require(authority->find_first_of("/?#@") == std::string::npos, "a host holds no path, query or user");
    if (murelin::gateway::is_loopback_host(*authority)) {
      const std::string normal = murelin::gateway::normalise_host(*authority);
      require(normal == "localhost" || normal == "127.0.0.1" || normal == "::1", "a loopback name is one");
    }
  }
  return 0;
}
