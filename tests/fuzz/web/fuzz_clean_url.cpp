// Canonical URLs: any text either fails with ValueError or gives a non-empty canonical text
// without tab, CR or LF, valid UTF-8 when the input was, whose query is made of encoded
// fields only. Canonicalising it again gives the same text, except where one more "www." or
// the parameters of a last path segment come off (the two documented exceptions).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "fuzz_support.h"
#include "store/clean_url.h"
#include "store/url_parts.h"
#include "web/text_codec.h"

namespace {

bool query_is_encoded(std::string_view query) {
  for (char c : query) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   c == '.' || c == '-' || c == '~' || c == '%' || c == '=' || c == '&';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string canonical;
  try {
    canonical = murelin::db::clean_url(url);
  } catch (const murelin::ValueError&) {
    return 0;
  }
  require(!canonical.empty(), "canonical text is not empty");
  require(canonical.find_first_of("\t\r\n") == std::string::npos, "canonical text has no tab, CR or LF");
  require(!murelin::is_valid_utf8(url) || murelin::is_valid_utf8(canonical), "valid UTF-8 stays valid");

  const murelin::db::UrlParts parts = murelin::db::split_url(canonical);
  require(!parts.has_fragment, "canonical text has no fragment");
  require(query_is_encoded(parts.query), "canonical query holds encoded fields only");

  std::string again;
  try {
    again = murelin::db::clean_url(canonical);
  } catch (const murelin::ValueError&) {
    std::fprintf(stderr, "canonical: %s\n", canonical.c_str());
    require(false, "a canonical text canonicalises again");
  }
  if (again != canonical) {
    const murelin::db::HostPort host = murelin::db::split_host_port(parts.netloc);
    const bool www = host.host.starts_with("www.");
    const std::size_t slash = parts.path.rfind('/');
    const bool params = parts.path.find(';', slash == std::string::npos ? 0 : slash) != std::string::npos;
    if (!(www || params)) {
      std::fprintf(stderr, "canonical: %s\nagain:     %s\n", canonical.c_str(), again.c_str());
      require(false, "canonicalising is idempotent but for the documented exceptions");
    }
  }
  return 0;
}
