// Reading a multipart/form-data request body (the encoding browsers use for forms that upload
// files): the boundary from the Content-Type header, then the parts with their field names,
// file names and bytes.
//
// The body comes from outside, so the reader is strict and bounded: lines of part headers end
// in CR LF, every part names its field in a Content-Disposition of type form-data, the body
// ends with the closing delimiter, and part count, part header size and part size are limited.
// Pure functions: no state, safe on any thread. Every refusal throws MultipartError with a text
// that says what is wrong (meant for the 400 answer).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace murelin::gateway {

class MultipartError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct MultipartLimits {
  std::size_t max_parts = 64;
  std::size_t max_header_bytes = 8 * 1024;  // all header lines of one part together
  std::size_t max_part_bytes = 512 * 1024 * 1024;
};

struct MultipartPart {
  std::string name;                     // the form field's name
  std::optional<std::string> filename;  // present for a file part (may be empty: no file chosen)
  std::string content_type;             // the part's Content-Type, "" when absent
  std::string data;                     // the part's bytes, as sent
};

// True when content_type's media type is multipart/form-data (letter case ignored).
bool is_multipart_form(std::string_view content_type);

// The boundary parameter of a multipart/form-data Content-Type, unquoted. Throws MultipartError
// when the media type is not multipart/form-data or the boundary is absent, empty, longer than
// 70 characters or holds characters that a boundary may not hold.
std::string multipart_boundary(std::string_view content_type);

// The parts of body, in order. A preamble before the first delimiter and an epilogue after the
// closing one are ignored. Throws MultipartError for a malformed body or one over limits.
std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary,
                                           const MultipartLimits& limits = {});

}  // namespace murelin::gateway
