#include "store/clean_url.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/errors.h"
#include "store/url_parts.h"
#include "store/utf8_text.h"

namespace murelin::db {
namespace {

// Schemes that are written with "//" even when their network location is empty.
constexpr std::string_view NETLOC_SCHEMES[] = {"https", "ftp",  "gopher", "nntp", "telnet", "imap",   "wais",
                                               "file",  "mms",  "shttp",  "snews", "prospero", "rtsp", "rtspu",
                                               "rsync", "svn",  "svn+ssh", "sftp", "nfs",    "git",    "git+ssh",
                                               "ws",    "wss"};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" becomes a space, then percent-escapes are decoded as UTF-8 with replacement.
std::string decode_query_text(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return make_valid_utf8(bytes);
}

std::string encode_query_text(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0x0F];
    }
  }
  return out;
}

bool is_tracking_param(const std::string& name) {
  std::string lower = ascii_lower(name);
  return std::find(std::begin(TRACKING_PARAMS), std::end(TRACKING_PARAMS), lower) != std::end(TRACKING_PARAMS);
}

std::string canonical_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, std::size_t> position;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view field = raw.substr(start, end - start);
    start = end + 1;
    std::size_t equals = field.find('=');
    if (field.empty() || equals == std::string_view::npos || equals + 1 == field.size()) continue;
    std::string name = decode_query_text(field.substr(0, equals));
    std::string value = decode_query_text(field.substr(equals + 1));
    auto [it, inserted] = position.emplace(name, groups.size());
    if (inserted) groups.push_back({name, {}});
    groups[it->second].second.push_back(std::move(value));
  }
  std::erase_if(groups, [](const auto& group) { return is_tracking_param(group.first); });
  // Byte order of UTF-8 is code point order.
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (auto& [name, values] : groups) {
    std::sort(values.begin(), values.end());
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += encode_query_text(name);
      out += '=';
      out += encode_query_text(value);
    }
  }
  return out;
}

}  // namespace

std::string clean_url(std::string_view url) {
  UrlParts parts = split_url(url);
  const std::string input_scheme = parts.scheme;
  std::string path = parts.path;
  if (input_scheme.empty() || input_scheme == "http" || input_scheme == "https") {
    path = split_path_params(path).first;
  }
  HostPort host_port = split_host_port(parts.netloc);

  std::string scheme = (input_scheme == "http" || input_scheme == "https") ? "https" : input_scheme;
  std::string host = ascii_lower(host_port.host);
  if (host.starts_with("www.")) host.erase(0, 4);

  const int port = host_port.port.value_or(0);
  const bool default_port = port == 0 || (port == 443 && scheme == "https") || (port == 80 && input_scheme == "http");

  // The brackets around the host must pair up in the canonical text as well, or the key would
  // not parse again: a "]" inside the host can never be written back, and a host holding ":"
  // or "[" is written between brackets.
  if (host.find(']') != std::string::npos) throw ValueError("Invalid IPv6 URL");
  std::string netloc = host.find_first_of(":[") != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) netloc += ":" + std::to_string(port);

  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/";

  std::string query = canonical_query(parts.query);

  std::string out;
  bool netloc_scheme =
      std::find(std::begin(NETLOC_SCHEMES), std::end(NETLOC_SCHEMES), scheme) != std::end(NETLOC_SCHEMES);
  // A path that begins with "//" keeps the (empty) "//" marker in front: written alone, its
  // first segment would read as a host the next time, and the key would change.
  if (!netloc.empty() || netloc_scheme || path.starts_with("//")) {
    out = "//" + netloc + (path.front() == '/' ? path : "/" + path);
  } else {
    out = path;
  }
  if (!scheme.empty()) out = scheme + ":" + out;
  if (!query.empty()) out += "?" + query;
  return out;
}

}  // namespace murelin::db
