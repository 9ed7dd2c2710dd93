// The JSON reader: any input either throws JsonError or gives a value whose JSON text is
// printable ASCII and parses again to the same value; that text is a fixed point of the writer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  murelin::Value value;
  try {
    value = murelin::parse_json(text, 64);
  } catch (const murelin::JsonError&) {
    return 0;
  }
  const std::string written = murelin::to_json(value);
  for (char c : written) {
    require(c == '\n' || (c >= 0x20 && c < 0x7F), "JSON text is printable ASCII");
  }
  murelin::Value again;
  try {
    again = murelin::parse_json(written, 64);
  } catch (const murelin::JsonError& error) {
    std::fprintf(stderr, "%s\n%s\n", error.what(), written.c_str());
    require(false, "written JSON parses again");
  }
  require(again == value, "written JSON parses to the same value");
  require(murelin::to_json(again) == written, "writing is a fixed point");
  return 0;
}
