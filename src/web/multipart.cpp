/*
 * Turns a Content-Type header and a request body into a list of form parts. multipart_boundary
 * reads the boundary first; parse_multipart then takes it and walks the body with one index, `at`,
 * from delimiter to delimiter. Both use parse_header_value, for the Content-Type and for a part's
 * Content-Disposition, so quoting, letter case and repeated parameters follow the same rules in
 * both places. Input is taken as views into the caller's text and results are copied out of it, so
 * they may outlive the body. A refusal leaves by exception, so no partial list of parts is handed
 * back.
 */
#include "web/multipart.h"

#include "base/text.h"

namespace murelin::gateway {

namespace {

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && is_space_or_tab(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space_or_tab(text.back())) text.remove_suffix(1);
  return text;
}

// The characters of an HTTP token, which header and parameter names must consist of. Separators
// such as ';', '=' and ':' are outside the set, so a scan over token characters stops at them.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The space is in the set, so a quoted boundary may hold one in the middle; multipart_boundary
// refuses it in last place separately.
bool is_boundary_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// A header value of the form `type; name=value; name="quoted value"`: the lower-cased type
// and the parameters in order (names lower-cased, values unquoted).
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // Names were lower-cased on parsing, so ask in lower case. The pointer leads into params and
  // ends with this HeaderValue; nullptr means absent, which differs from an empty value.
  const std::string* param(std::string_view name) const {
    for (const auto& [key, value] : params) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// `what` only names the header in error texts. Example: `form-data; name="a;b"; FileName=x` gives
// the type form-data, name = a;b and filename = x, as a ';' inside quotes does not end a value.
HeaderValue parse_header_value(std::string_view text, std::string_view what) {
  HeaderValue out;
  std::size_t at = 0;
  auto skip_ows = [&] {
    while (at < text.size() && is_space_or_tab(text[at])) ++at;
  };
  skip_ows();
  const std::size_t type_start = at;
  while (at < text.size() && text[at] != ';') ++at;
  out.type = ascii_lower(trim_ows(text.substr(type_start, at - type_start)));
  if (out.type.empty()) throw MultipartError(std::string(what) + " has no type");
  // Each round starts on a ';': the type scan stops there or at the end, and the check at the foot
  // of the loop lets nothing else through.
  while (at < text.size()) {
    ++at;  // the ';'
    skip_ows();
    if (at == text.size()) break;  // a trailing ';'
    const std::size_t name_start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    std::string name = ascii_lower(text.substr(name_start, at - name_start));
    skip_ows();
    // A bare `; name` and two semicolons in a row both end here.
    if (name.empty() || at == text.size() || text[at] != '=') {
      throw MultipartError(std::string(what) + " has a malformed parameter");
    }
    ++at;
    skip_ows();
    std::string value;
    if (at < text.size() && text[at] == '"') {
      ++at;
      bool closed = false;
      while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so an escaped quote joins the value
        // instead of closing it.
        if (c == '\\' && at < text.size()) {
          value += text[at++];
        } else {
          value += c;
        }
      }
      if (!closed) throw MultipartError(std::string(what) + " has an unterminated quoted parameter");
    } else {
      const std::size_t value_start = at;
      while (at < text.size() && text[at] != ';' && !is_space_or_tab(text[at])) ++at;
      value = std::string(text.substr(value_start, at - value_start));
    }
    skip_ows();
    // Only blanks may stand between a value and the next ';', so `name=a b` is refused rather than
    // cut to a.
    if (at < text.size() && text[at] != ';') throw MultipartError(std::string(what) + " has a malformed parameter");
    // The first of repeated parameters counts.
    if (out.param(name) == nullptr) out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

}  // namespace

// Looks at the media type alone, so a true result does not promise that multipart_boundary accepts
// the header. Without a ';' the length is npos and substr takes the whole text.
bool is_multipart_form(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  return ascii_lower(trim_ows(content_type.substr(0, semicolon))) == "multipart/form-data";
}

std::string multipart_boundary(std::string_view content_type) {
  const HeaderValue value = parse_header_value(content_type, "Content-Type");
  if (value.type != "multipart/form-data") throw MultipartError("Content-Type is not multipart/form-data");
  const std::string* boundary = value.param("boundary");
  if (boundary == nullptr || boundary->empty()) throw MultipartError("multipart boundary missing");
  if (boundary->size() > 70) throw MultipartError("multipart boundary longer than 70 characters");
  for (char c : *boundary) {
    if (!is_boundary_char(c)) throw MultipartError("multipart boundary holds a character it may not hold");
  }
  // Only a quoted boundary can reach this with a space at its end, since an unquoted value stops
  // at the first blank.
  if (boundary->back() == ' ') throw MultipartError("multipart boundary ends in a space");
  return *boundary;
}

std::vector<MultipartPart> parse_multipart(std::string_view body, std::string_view boundary,
                                           const MultipartLimits& limits) {
  if (boundary.empty()) throw MultipartError("multipart boundary missing");
  const std::string delimiter = "--" + std::string(boundary);
  const std::string inner_delimiter = "\r\n" + delimiter;

  // The first delimiter opens the body or follows the preamble's last line break.
  std::size_t at = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    at = body.find(inner_delimiter);
    if (at == std::string_view::npos) throw MultipartError("multipart body has no boundary delimiter");
    // Steps over the CR LF, so that `at` stands on the first '-', as it does when the delimiter
    // opens the body.
    at += 2;
  }

  std::vector<MultipartPart> parts;
  while (true) {
    // `at` is at a delimiter.
    at += delimiter.size();
    // A whole delimiter was matched, so `at` is at most body.size() and substr gives an empty view
    // there instead of throwing.
    if (body.substr(at, 2) == "--") return parts;  // the closing delimiter; the epilogue is ignored
    while (at < body.size() && is_space_or_tab(body[at])) ++at;
    // Also catches a longer word with the same start: with the boundary ab, a line `--abc` is
    // refused here.
    if (body.substr(at, 2) != "\r\n") throw MultipartError("multipart delimiter line not ended by CR LF");
    at += 2;
    // Checked when a further part begins, so exactly max_parts parts followed by the closing
    // delimiter pass.
    if (parts.size() == limits.max_parts) {
      throw MultipartError("multipart body has more than " + std::to_string(limits.max_parts) + " parts");
    }

    MultipartPart part;
    std::optional<HeaderValue> disposition;
    const std::size_t header_start = at;
    while (true) {
      const std::size_t end = body.find("\r\n", at);
      // The size runs from the part's first header byte to the end of this line, without its CR
      // LF. With no CR LF left, the remaining length picks the error: within the limit the headers
      // are unfinished, beyond it they are too long.
      if (end == std::string_view::npos || end - header_start > limits.max_header_bytes) {
        if (end == std::string_view::npos && body.size() - header_start <= limits.max_header_bytes) {
          throw MultipartError("multipart part headers not ended by an empty line");
        }
        throw MultipartError("multipart part headers longer than " + std::to_string(limits.max_header_bytes) +
                             " bytes");
      }
      const std::string_view line = body.substr(at, end - at);
      at = end + 2;
      if (line.empty()) break;
      // The line was cut at the first CR LF pair, so a lone CR or LF can still be inside it.
      if (line.find_first_of("\r\n") != std::string_view::npos) {
        throw MultipartError("multipart part header holds a bare CR or LF");
      }
      if (is_space_or_tab(line.front())) throw MultipartError("multipart part header folded over lines");
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) throw MultipartError("multipart part header without a name");
      const std::string name = ascii_lower(line.substr(0, colon));
      for (char c : name) {
        if (!is_token_char(c)) throw MultipartError("multipart part header with a malformed name");
      }
      const std::string_view value = trim_ows(line.substr(colon + 1));
      // A second Content-Disposition is refused, while a repeated Content-Type overwrites the
      // first. Other headers are checked for form and dropped.
      if (name == "content-disposition") {
        if (disposition) throw MultipartError("multipart part with two Content-Disposition headers");
        disposition = parse_header_value(value, "Content-Disposition");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }
    if (!disposition || disposition->type != "form-data") {
      throw MultipartError("multipart part without a form-data Content-Disposition");
    }
    const std::string* name = disposition->param("name");
    if (name == nullptr) throw MultipartError("multipart part without a field name");
    part.name = *name;
    if (const std::string* filename = disposition->param("filename")) part.filename = *filename;

    // The CR LF before a delimiter belongs to the delimiter, not to the data. The search starts
    // after the empty line, so a part without data still needs that CR LF of its own.
    const std::size_t data_end = body.find(inner_delimiter, at);
    if (data_end == std::string_view::npos) throw MultipartError("multipart body not closed by its final delimiter");
    // Compared before the copy below, so an oversized part is refused without allocating for it.
    if (data_end - at > limits.max_part_bytes) {
      throw MultipartError("multipart part larger than " + std::to_string(limits.max_part_bytes) + " bytes");
    }
    part.data = std::string(body.substr(at, data_end - at));
    parts.push_back(std::move(part));
    // Leaves `at` on the delimiter, where the top of the loop expects it.
    at = data_end + 2;
  }
}

}  // namespace murelin::gateway
