// Form decoding of query strings and bodies: every decoded name and value is valid UTF-8, no
// value is empty, and the fields written back with percent_encode decode to the same fields.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const murelin::FormFields fields = murelin::decode_form(text);
  std::string encoded;
  std::size_t values = 0;
  for (const auto& [name, list] : fields) {
    require(murelin::is_valid_utf8(name), "form name is valid UTF-8");
    require(!list.empty(), "a form name has at least one value");
    for (const std::string& value : list) {
      require(murelin::is_valid_utf8(value), "form value is valid UTF-8");
      require(!value.empty(), "form values are never empty");
      if (!encoded.empty()) encoded += '&';
      encoded += murelin::percent_encode(name) + "=" + murelin::percent_encode(value);
      ++values;
    }
  }
  require(values <= size / 2, "at most one field per two input bytes");
  require(murelin::decode_form(encoded) == fields, "re-encoded fields decode to the same fields");

  // Percent-decoding alone: valid UTF-8 out, and it undoes percent_encode on valid text.
  const std::string decoded = murelin::percent_decode(text, false);
  require(murelin::is_valid_utf8(decoded), "percent_decode gives valid UTF-8");
  require(murelin::percent_decode(murelin::percent_encode(decoded), false) == decoded, "percent_decode undoes percent_encode");
  require(murelin::make_valid_utf8(text) == text || !murelin::is_valid_utf8(text),
          "lossy decoding keeps valid UTF-8 unchanged");
  require(murelin::is_valid_utf8(murelin::make_valid_utf8(text)), "lossy decoding gives valid UTF-8");
  return 0;
}
