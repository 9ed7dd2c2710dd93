// Splitting URL texts into their parts and resolving relative references.
//
// The splitting is the generic one that canonical URLs and page fetching share: it accepts any
// text (nothing is rejected while splitting), and only reading the port can fail. All functions
// are pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murelin::db {

struct UrlParts {
  std::string scheme;  // lower-cased; empty when there is none
  bool has_netloc = false;
  std::string netloc;  // as written: user information, host and port
  std::string path;    // path parameters included (see split_path_params)
  bool has_query = false;
  std::string query;  // without "?"
  bool has_fragment = false;
  std::string fragment;  // without "#"
};

// Splits text as generic URL syntax after removing every tab, CR and LF. Never throws.
UrlParts split_url(std::string_view text);

// Splits the parameters of the last path segment off path: from the first ";" after the last
// "/" (or the first ";" when there is no "/"). Returns {path, parameters}.
std::pair<std::string, std::string> split_path_params(const std::string& path);

struct HostPort {
  std::string host;  // as written (case kept), brackets of an IPv6 literal removed
  bool bracketed = false;
  std::optional<int> port;  // absent when the port text is empty
};

// Host and port of a network location: user information up to the last "@" is dropped.
// Throws ValueError for unbalanced square brackets ("Invalid IPv6 URL") and for a port that
// is not ASCII digits ("Port could not be cast to integer value as '...'") or lies outside
// 0 to 65535 ("Port out of range 0-65535").
HostPort split_host_port(std::string_view netloc);

// A URL text as a browser reads it before anything else: C0 controls and spaces stripped from
// both ends, tabs, CR and LF removed inside. So " javascript:x" and "java\tscript:x" are read
// with their scheme, as a browser following them would. Never throws.
std::string browser_url_text(std::string_view text);

// Resolves reference against an absolute base URL (RFC 3986, section 5), both split as above.
// Empty query and fragment markers are not written back, so "page?" and "page" resolve alike.
std::string resolve_reference(const UrlParts& base, std::string_view reference);

}  // namespace murelin::db
