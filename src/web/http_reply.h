// Pieces of HTTP/1.0 replies as the gateway writes them: reason phrases, dates, the standard
// error reply, and text made safe for a status or header line.
#pragma once

#include <string>
#include <string_view>

namespace murelin::gateway {

// The standard reason phrase of an HTTP status ("OK", "Found", "Bad Request", ...).
std::string reason_phrase(int status);
// The current time in the HTTP date format, e.g. "Tue, 15 Dec 2026 02:47:33 GMT".
std::string http_date();
// UTF-8 text as ISO-8859-1 bytes fit for a status or header line: line breaks and other control
// characters become spaces, characters beyond ISO-8859-1 become "?".
std::string header_safe(std::string_view utf8);
// ISO-8859-1 bytes (one character per byte) as UTF-8 text.
std::string latin1_to_utf8(std::string_view bytes);
// A request line fit for the console: control characters written as \xNN.
std::string printable(std::string_view text);
// A whole standard error reply: status line with message (made header-safe), "Server",
// "Date", "Connection: close", an HTML page stating code and message, and its length.
std::string error_reply(int status, std::string_view message);

constexpr std::string_view SERVER_NAME = "Murelin";

}  // namespace murelin::gateway
