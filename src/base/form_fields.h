// A decoded query string or form body: each name with the non-empty list of its values, names
// in order of first appearance, values in order of appearance. Plain data: copyable, and safe
// to share between threads when not modified.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ordered_map.h"

namespace murelin {

class FormFields {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;

  FormFields() = default;
  // Appends every value of every entry in turn; a name without values is left out.
  FormFields(std::initializer_list<Entry> entries);

  void append(std::string_view name, std::string value) { fields_[name].push_back(std::move(value)); }
  // The first value of name, or fallback when the name is absent.
  std::string first(std::string_view name, std::string_view fallback = "") const;
  // All values of name (empty when absent).
  const std::vector<std::string>& all(std::string_view name) const;
  bool contains(std::string_view name) const { return fields_.contains(name); }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool operator==(const FormFields&) const = default;

 private:
  // Invariant: every list holds at least one value (only append adds to it).
  OrderedMap<std::vector<std::string>> fields_;
};

}  // namespace murelin
