#include "store/text_decode.h"

#include <errno.h>
#include <iconv.h>

#include "base/text.h"
#include "base/utf8.h"


namespace murelin::db {
namespace {

// How far into a document a meta charset is looked for, as browsers do.
constexpr std::size_t META_SCAN_BYTES = 1024;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

std::optional<std::string> label_after(std::string_view lower, std::size_t position) {
  while (position < lower.size() && (lower[position] == ' ' || lower[position] == '\t')) ++position;
  if (position >= lower.size() || lower[position] != '=') return std::nullopt;
  ++position;
  while (position < lower.size() && (lower[position] == ' ' || lower[position] == '\t' || lower[position] == '"' ||
                                     lower[position] == '\'')) {
    ++position;
  }
  std::size_t end = position;
  while (end < lower.size() && is_label_char(lower[end])) ++end;
  if (end == position) return std::nullopt;
  return std::string(lower.substr(position, end - position));
}

// The name iconv knows a web charset label by; single-byte Latin labels mean windows-1252 on
// the web.
std::string iconv_name(const std::string& label) {
  if (label == "iso-8859-1" || label == "latin1" || label == "us-ascii" || label == "ascii" ||
      label == "iso8859-1" || label == "l1") {
    return "WINDOWS-1252";
  }
  return label;
}

bool is_utf8_label(const std::string& label) { return label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8"; }

std::optional<std::string> convert(std::string_view body, const std::string& from) {
  iconv_t cd = iconv_open("UTF-8", from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  char buffer[16384];
  while (in_left > 0) {
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    std::size_t rc = iconv(cd, &in, &in_left, &out_ptr, &out_left);
    out.append(buffer, out_ptr - buffer);
    if (rc != static_cast<std::size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out.append(REPLACEMENT_CHARACTER);
    if (errno == EINVAL) break;  // truncated sequence at the end
    ++in;                        // EILSEQ: skip the offending byte
    --in_left;
  }
  iconv_close(cd);
  return make_valid_utf8(out);
}

}  // namespace

std::optional<std::string> charset_of_content_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  std::size_t position = lower.find("charset");
  if (position == std::string::npos) return std::nullopt;
  return label_after(lower, position + 7);
}

std::optional<std::string> charset_of_meta(std::string_view html) {
  std::string lower = ascii_lower(html.substr(0, META_SCAN_BYTES));
  std::size_t meta = 0;
  while ((meta = lower.find("<meta", meta)) != std::string::npos) {
    std::size_t end = lower.find('>', meta);
    std::string_view tag = std::string_view(lower).substr(meta, end == std::string::npos ? std::string::npos : end - meta);
    std::size_t position = tag.find("charset");
    if (position != std::string_view::npos) {
      if (auto label = label_after(tag, position + 7)) return label;
    }
    meta += 5;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return make_valid_utf8(body.substr(3));
  std::optional<std::string> charset;
  if (content_type) charset = charset_of_content_type(*content_type);
  if (!charset) {
    charset = charset_of_meta(body);
    // A document that could be read far enough to find its meta element is not UTF-16.
    if (charset && charset->starts_with("utf-16")) charset = "utf-8";
  }
  if (charset && !is_utf8_label(*charset)) {
    if (auto text = convert(body, iconv_name(*charset))) return *text;
  }
  // Without a declaration, bytes that are not UTF-8 are almost always a legacy Western page:
  // browsers read them as windows-1252, and so does this, rather than losing every accented
  // letter. Valid UTF-8 stays UTF-8.
  if (!charset && !is_valid_utf8(body)) {
    if (auto text = convert(body, "WINDOWS-1252")) return *text;
  }
  return make_valid_utf8(body);
}

}  // namespace murelin::db
