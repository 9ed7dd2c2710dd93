// Turning the bytes of an HTTP response into text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murelin::db {

// The charset named by a Content-Type header value ("text/html; charset=ISO-8859-1"), lower-cased
// and without quotes, or nullopt.
std::optional<std::string> charset_of_content_type(std::string_view content_type);
// The charset declared by a meta element near the start of an HTML document, or nullopt.
std::optional<std::string> charset_of_meta(std::string_view html);

// Decodes body to UTF-8: by the charset of the Content-Type header when it names one, else by
// a meta charset, else as UTF-8 when the bytes are valid UTF-8 and as windows-1252 when they are
// not. Charsets that cannot be decoded fall back to UTF-8; invalid bytes become U+FFFD. Never throws for malformed input. Thread-safe.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace murelin::db
