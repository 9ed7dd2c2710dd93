/*
 * Moves the pairs that decode_form_pairs yields into form fields, and cuts a cookie header into a
 * map in one pass.
 */
#include "web/text_codec.h"

#include "base/text.h"

namespace murelin {

FormFields decode_form(std::string_view text) {
  FormFields fields;
  for (auto& [name, value] : decode_form_pairs(text)) fields.append(std::move(name), std::move(value));
  return fields;
}

StringMap parse_cookie_header(std::string_view header) {
  StringMap cookies;
  std::size_t start = 0;
  // The test includes header.size(), so an empty header or one ending in ";" gives a last empty
  // piece, which has no "=" and is skipped.
  while (start <= header.size()) {
    std::size_t end = header.find(';', start);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view piece = trim(header.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    cookies.set(trim(piece.substr(0, equals)), std::string(trim(piece.substr(equals + 1))));
  }
  return cookies;
}

}  // namespace murelin
