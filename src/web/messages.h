// The request map and the response map: the two maps that carry every request into the
// dispatcher and every answer out of it, over HTTP and over the mesh alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/value.h"

namespace murelin {

// Text keys to text values in first-insertion order; assigning to a present key changes its
// value and keeps its place. Used for cookies and response headers.
class StringMap {
 public:
  using Entry = std::pair<std::string, std::string>;
  StringMap() = default;
  StringMap(std::initializer_list<Entry> entries);

  const std::string* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string_view key, std::string value);
  std::string get(std::string_view key, std::string_view fallback = "") const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const StringMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

// A decoded query string or form body: each name with the non-empty list of its values, names
// in order of first appearance, values in order of appearance.
class FormFields {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  FormFields() = default;
  FormFields(std::initializer_list<Entry> entries);

  void append(std::string_view name, std::string value);
  // The first value of name, or fallback when the name is absent.
  std::string first(std::string_view name, std::string_view fallback = "") const;
  // All values of name (empty when absent).
  const std::vector<std::string>& all(std::string_view name) const;
  bool contains(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  bool operator==(const FormFields&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method = "GET";
  std::string path = "/";
  FormFields query;
  FormFields body;
  StringMap cookies;
  std::string gateway_host;

  // The map form carried over the mesh: method, path, query, body, gateway_host (and cookies
  // only when there are any).
  Value to_value() const;
  // Reads a request map as a peer sent it. Absent keys take their defaults; a key of the wrong
  // type counts as absent, and list entries that are not text are skipped.
  static Request from_value(const Value& value);
};

struct Response {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  StringMap headers;

  Value to_value() const;
};

}  // namespace murelin
