// Multipart/form-data bodies: the first input line is the Content-Type header, the rest the
// body. Whatever the input, the reader either refuses it with MultipartError or gives parts
// within the limits that, written out again with the same boundary, read back the same.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "web/multipart.h"

namespace {

using murelin::gateway::MultipartPart;

// Backslash-escapes quotes and backslashes so that neither can end the quoted string early: a"b is
// written as "a\"b".
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Inverse of parse_multipart for the round trip. An empty filename is still written, as
// filename="", while an absent one is left out, so the two stay distinct. With no parts, only the
// closing delimiter is written.
std::string write_parts(const std::vector<MultipartPart>& parts, const std::string& boundary) {
  std::string body;
  for (const MultipartPart& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=" + quoted(part.name);
    if (part.filename) body += "; filename=" + quoted(*part.filename);
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    // The empty line ends the headers. The data goes out unescaped, and the CRLF after it belongs
    // to the next delimiter, not to the data.
    body += "\r\n" + part.data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

bool same_parts(const std::vector<MultipartPart>& a, const std::vector<MultipartPart>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].filename != b[i].filename || a[i].content_type != b[i].content_type ||
        a[i].data != b[i].data) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  using namespace murelin::gateway;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  // Without a line feed there is no body to parse. A CR before the line feed stays in the header
  // text.
  if (newline == std::string_view::npos) return 0;
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);

  std::string boundary;
  try {
    boundary = multipart_boundary(content_type);
  } catch (const MultipartError&) {
    return 0;
  }
  require(!boundary.empty() && boundary.size() <= 70, "a boundary has 1 to 70 characters");
  require(is_multipart_form(content_type), "a boundary comes only from a multipart/form-data type");

  // Limits this low let inputs of a few kilobytes reach them.
  MultipartLimits limits;
  limits.max_parts = 8;
  limits.max_header_bytes = 256;
  limits.max_part_bytes = 1024;
  std::vector<MultipartPart> parts;
  try {
    parts = parse_multipart(body, boundary, limits);
  } catch (const MultipartError&) {
    return 0;
  }
  require(parts.size() <= limits.max_parts, "part count within the limit");
  for (const MultipartPart& part : parts) require(part.data.size() <= limits.max_part_bytes, "part size within the limit");

  const std::string written = write_parts(parts, boundary);
  std::vector<MultipartPart> again;
  // Escaping can make headers longer than the ones first read: a name of 100 backslashes takes 202
  // bytes once quoted. Only the header limit is raised, since part count and data sizes must not
  // change.
  MultipartLimits roomy = limits;
  roomy.max_header_bytes = 4096;
  try {
    again = parse_multipart(written, boundary, roomy);
  } catch (const MultipartError&) {
    // Unlike the first parse, a refusal here is a failure, because these parts were already
    // accepted.
    require(false, "parts written out again can be read");
  }
  require(same_parts(parts, again), "parts written out again read back the same");
  return 0;
}
