/*
 * Builds the text pieces of an HTTP/1.0 reply, with the whole error reply as the place where most
 * of them meet. A message goes through header_safe first, giving one byte per character for the
 * status line, and that same result is turned back into UTF-8 and escaped for the HTML page. The
 * functions keep no state between calls, so they may be called in any order.
 */
#include "web/http_reply.h"

#include <ctime>

#include "base/hex.h"
#include "base/utf8.h"
#include "web/templates.h"
#include "web/text_codec.h"

namespace murelin::gateway {

std::string reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // A status not listed gives an empty phrase, not an error, so a caller that needs a phrase
    // must check for it.
    default: return "";
  }
}

std::string http_date() {
  // The names are spelled out here because strftime's %a and %b follow the process locale, while
  // an HTTP date needs the English ones.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share one static buffer between threads.
  gmtime_r(&now, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::string header_safe(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    const Utf8Step step = next_utf8(utf8, i);  // ill-formed input reads as U+FFFD
    i += step.length;
    const char32_t code = step.code_point;
    // Without this a CR LF in the text would end the header line early; here it becomes two
    // spaces. A character such as U+00E9 arrives as the bytes C3 A9 and leaves as the single byte
    // E9, and U+FFFD falls through to "?".
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code < 0xA0)) {
      out.push_back(' ');  // C0 and C1 controls
    } else if (code <= 0xFF) {
      out.push_back(static_cast<char>(code));
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) append_utf8(out, c);  // each byte is its own code point
  return out;
}

std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. They are passed through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += "\\x" + to_hex(std::string_view(&c, 1));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string error_reply(int status, std::string_view message) {
  const std::string safe = header_safe(message);
  const std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error response</title>\n"
      "</head>\n<body>\n<h1>Error response</h1>\n<p>Error code: " +
      std::to_string(status) + "</p>\n<p>Message: " + templates::esc(latin1_to_utf8(safe)) +
      ".</p>\n</body>\n</html>\n";
  std::string reply = "HTTP/1.0 " + std::to_string(status) + " " + safe + "\r\n";
  reply += "Server: " + std::string(SERVER_NAME) + "\r\n";
  reply += "Date: " + http_date() + "\r\n";
  reply += "Connection: close\r\n";
  reply += "Content-Type: text/html;charset=utf-8\r\n";
  // The length counts bytes of the finished UTF-8 page, so body must be complete before this line.
  // The second CR LF is the blank line that ends the headers.
  reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  reply += body;
  return reply;
}

}  // namespace murelin::gateway
