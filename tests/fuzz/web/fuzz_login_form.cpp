// The sign-in form of the network listener as an attacker sends it: the input is split at its
// first line feed into a Host header and a form body. Whatever comes in, the page a sign-in
// leads to stays on this site ("/" and not "//", "/\", a scheme, or a control character), a
// safe next is kept as it is, hosts compare in lower case, and the Host rule and the
// listen-address parser never fail.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/listen_address.h"
#include "web/login_form.h"
#include "web/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  const std::string_view host = input.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);

  const murelin::FormFields form = murelin::decode_form(body);
  for (const std::string& next : {form.first("next", "/"), std::string(body)}) {
    const std::string kept = murelin::gateway::local_path_or_root(next);
    require(!kept.empty() && kept[0] == '/', "next is a path");
    require(kept.size() == 1 || (kept[1] != '/' && kept[1] != '\\'), "next names no other host");
    for (const char c : kept) {
      const auto byte = static_cast<unsigned char>(c);
      require(byte >= 0x20 && byte != 0x7F && c != '\\', "next holds no control character or backslash");
    }
    require(murelin::gateway::local_path_or_root(kept) == kept, "a safe next is kept");
    require(kept == "/" || kept == next, "next is kept whole or replaced whole");
  }

  const std::string normal = murelin::gateway::normalise_host(host);
  for (const char c : normal) require(c < 'A' || c > 'Z', "a normal host is lower-case");
  (void)murelin::gateway::parse_listen_address(host);
  (void)murelin::gateway::is_public_path(host);
  (void)murelin::gateway::is_json_route(host);
  return 0;
}
