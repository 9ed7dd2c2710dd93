// The Cookie header parser: names and values carry no ";" and no surrounding white space, names
// no "=", and the cookies written back as "name=value; ..." parse to the same map. Valid UTF-8
// in gives valid UTF-8 out.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/text_codec.h"

namespace {

bool trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  return text.empty() || (space.find(text.front()) == std::string_view::npos &&
                          space.find(text.back()) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view header(reinterpret_cast<const char*>(data), size);
  const murelin::StringMap cookies = murelin::parse_cookie_header(header);
  const bool valid_input = murelin::is_valid_utf8(header);
  std::string written;
  for (const auto& [name, value] : cookies) {
    require(name.find_first_of(";=") == std::string::npos, "cookie name holds no ';' or '='");
    require(value.find(';') == std::string::npos, "cookie value holds no ';'");
    require(trimmed(name) && trimmed(value), "cookie name and value are trimmed");
    require(!valid_input || (murelin::is_valid_utf8(name) && murelin::is_valid_utf8(value)),
            "valid UTF-8 in gives valid UTF-8 out");
    if (!written.empty()) written += "; ";
    written += name + "=" + value;
  }
  require(murelin::parse_cookie_header(written) == cookies, "written cookies parse to the same map");
  return 0;
}
