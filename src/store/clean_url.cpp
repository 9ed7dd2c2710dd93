#include "store/clean_url.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/errors.h"
#include "base/percent.h"
#include "base/text.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

// Schemes that are written with "//" even when their network location is empty.
constexpr std::string_view NETLOC_SCHEMES[] = {"https", "ftp",  "gopher", "nntp", "telnet", "imap",   "wais",
                                               "file",  "mms",  "shttp",  "snews", "prospero", "rtsp", "rtspu",
                                               "rsync", "svn",  "svn+ssh", "sftp", "nfs",    "git",    "git+ssh",
                                               "ws",    "wss"};

bool is_tracking_param(const std::string& name) {
  std::string lower = ascii_lower(name);
  return std::find(std::begin(TRACKING_PARAMS), std::end(TRACKING_PARAMS), lower) != std::end(TRACKING_PARAMS);
}

std::string canonical_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  std::map<std::string, std::size_t> position;
  for (auto& [name, value] : decode_form_pairs(raw)) {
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
      out += percent_encode(name);
      out += '=';
      out += percent_encode(value);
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
