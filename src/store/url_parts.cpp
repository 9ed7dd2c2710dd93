/*
 * Cuts URL text into parts and combines a reference with a base. resolve_reference runs split_url
 * on the reference, takes each part from the reference or the base, and joins them into text
 * again. split_host_port takes a netloc apart in a separate step, and is where ValueError is
 * thrown. browser_url_text is not called by the others, so a caller who wants the ends stripped
 * must run it first.
 */
#include "store/url_parts.h"

#include <vector>

#include "base/errors.h"

namespace murelin::db {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string remove_tabs_and_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A C0 control or a space (the WHATWG URL parser's "C0 control or space").
bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  // The segments kept so far; ".." removes the latest. "/a/b/../c" collects a and b, drops b, adds
  // c and comes out as "/a/c".
  std::vector<std::string_view> output;
  bool absolute = !input.empty() && input.front() == '/';
  std::size_t i = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The <= lets the empty segment after a final slash through: "a/" gives "a" and "", which join
  // as "a/" again.
  while (i <= input.size()) {
    std::size_t end = input.find('/', i);
    if (end == std::string_view::npos) end = input.size();
    std::string_view segment = input.substr(i, end - i);
    bool last = end == input.size();
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      // With nothing left to remove, ".." is simply dropped, so "/../a" gives "/a".
      if (!output.empty()) output.pop_back();
      trailing_slash = last;
    } else {
      output.push_back(segment);
      trailing_slash = false;
    }
    i = end + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < output.size(); ++k) {
    if (k) out += '/';
    out += output[k];
  }
  // A path ending in "." or ".." names a directory and gets its slash back: "/a/b/.." gives "/a/".
  // For "/.." the leading slash is already there.
  if (trailing_slash && !output.empty()) out += '/';
  if (trailing_slash && output.empty() && !absolute) out.clear();
  return out;
}

// Replaces what follows the last slash of the base path: "/a/b" with "c" gives "/a/c". A base with
// a netloc but no path gives "/c", so that the host and the path stay apart.
std::string merge_paths(const UrlParts& base, const std::string& reference_path) {
  if (base.has_netloc && base.path.empty()) return "/" + reference_path;
  std::size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return reference_path;
  return base.path.substr(0, slash + 1) + reference_path;
}

}  // namespace

UrlParts split_url(std::string_view input) {
  UrlParts parts;
  std::string text = remove_tabs_and_newlines(input);
  std::string_view rest = text;

  // The first colon ends a scheme only if a letter starts the text and scheme characters alone
  // come before it. "/a:b" therefore stays a path, while "host:80" is read as scheme "host" and
  // path "80".
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(rest[0])) {
    bool valid = true;
    for (std::size_t i = 0; i < colon && valid; ++i) {
      char c = rest[i];
      valid = is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    }
    if (valid) {
      parts.scheme = std::string(rest.substr(0, colon));
      for (char& c : parts.scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      rest.remove_prefix(colon + 1);
    }
  }
  // The netloc may end without a slash: "//h?q" has netloc "h", an empty path and query "q".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    if (end == std::string_view::npos) end = rest.size();
    parts.has_netloc = true;
    parts.netloc = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The fragment must come off before the query, since a "?" after "#" belongs to the fragment:
  // "p#f?x" has no query.
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.has_fragment = true;
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.has_query = true;
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  parts.path = std::string(rest);
  return parts;
}

std::pair<std::string, std::string> split_path_params(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // Starting at the last slash leaves earlier segments whole: "/a;x/b;y" gives "/a;x/b" and "y".
  std::size_t semicolon = path.find(';', slash == std::string::npos ? 0 : slash);
  if (semicolon == std::string::npos) return {path, ""};
  return {path.substr(0, semicolon), path.substr(semicolon + 1)};
}

HostPort split_host_port(std::string_view netloc) {
  bool open = netloc.find('[') != std::string_view::npos;
  bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw ValueError("Invalid IPv6 URL");

  std::size_t at = netloc.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? netloc : netloc.substr(at + 1);
  HostPort result;
  std::string_view port_text;
  std::size_t bracket = hostinfo.find('[');
  // Colons inside the brackets belong to the address, so a port is looked for only after "]":
  // "[::1]:80" gives host "::1" and port 80.
  if (bracket != std::string_view::npos) {
    std::string_view bracketed = hostinfo.substr(bracket + 1);
    std::size_t end = bracketed.find(']');
    result.bracketed = true;
    result.host = std::string(bracketed.substr(0, end));
    if (end != std::string_view::npos) {
      std::string_view after = bracketed.substr(end + 1);
      std::size_t port_colon = after.find(':');
      if (port_colon != std::string_view::npos) port_text = after.substr(port_colon + 1);
    }
  } else {
    // The first colon counts here, so "h:1:2" has port text "1:2", which is refused below as not a
    // number.
    std::size_t port_colon = hostinfo.find(':');
    result.host = std::string(hostinfo.substr(0, port_colon));
    if (port_colon != std::string_view::npos) port_text = hostinfo.substr(port_colon + 1);
  }
  // "h" and "h:" both end here with no port.
  if (port_text.empty()) return result;
  long value = 0;
  for (char c : port_text) {
    if (!is_ascii_digit(c)) {
      throw ValueError("Port could not be cast to integer value as '" + std::string(port_text) + "'");
    }
    value = value * 10 + (c - '0');
    // Reading goes on after the cap, so a later non-digit still decides the error: "99999x" is
    // reported as no integer, "99999" as out of range.
    if (value > 65535) value = 65536;  // stays out of range without overflowing
  }
  if (value > 65535) throw ValueError("Port out of range 0-65535");
  result.port = static_cast<int>(value);
  return result;
}

std::string browser_url_text(std::string_view text) {
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  // Removing characters inside cannot bring a space or control to either end, because the ends
  // were stripped first.
  return remove_tabs_and_newlines(text);
}

std::string resolve_reference(const UrlParts& base, std::string_view reference) {
  UrlParts ref = split_url(reference);
  UrlParts target;
  // A reference with a scheme takes nothing from the base, even if the schemes are equal: "http:g"
  // stays "http:g".
  if (!ref.scheme.empty()) {
    target = ref;
    target.path = remove_dot_segments(ref.path);
  } else {
    target.scheme = base.scheme;
    if (ref.has_netloc) {
      target.has_netloc = true;
      target.netloc = ref.netloc;
      target.path = remove_dot_segments(ref.path);
      target.has_query = ref.has_query;
      target.query = ref.query;
    } else {
      target.has_netloc = base.has_netloc;
      target.netloc = base.netloc;
      if (ref.path.empty()) {
        target.path = base.path;
        target.has_query = ref.has_query || base.has_query;
        target.query = ref.has_query ? ref.query : base.query;
      } else {
        target.path = ref.path.front() == '/' ? remove_dot_segments(ref.path)
                                              : remove_dot_segments(merge_paths(base, ref.path));
        target.has_query = ref.has_query;
        target.query = ref.query;
      }
    }
    // The base's fragment is never carried over.
    target.has_fragment = ref.has_fragment;
    target.fragment = ref.fragment;
  }

  std::string out;
  if (!target.scheme.empty()) out += target.scheme + ":";
  if (target.has_netloc) out += "//" + target.netloc;
  out += target.path;
  if (!target.query.empty()) out += "?" + target.query;
  if (!target.fragment.empty()) out += "#" + target.fragment;
  return out;
}

}  // namespace murelin::db
