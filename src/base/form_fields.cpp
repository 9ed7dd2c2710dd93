/*
 * Stores and reads repeated form values on top of the ordered map; first() takes the front of the
 * list that all() finds.
 */
#include "base/form_fields.h"

namespace murelin {

FormFields::FormFields(std::initializer_list<Entry> entries) {
  for (const auto& [name, values] : entries) {
    for (const auto& value : values) append(name, value);
  }
}

std::string FormFields::first(std::string_view name, std::string_view fallback) const {
  const auto& values = all(name);
  return values.empty() ? std::string(fallback) : values.front();
}

const std::vector<std::string>& FormFields::all(std::string_view name) const {
  // One shared empty list, so the reference returned for an absent name stays valid.
  static const std::vector<std::string> none;
  const std::vector<std::string>* values = fields_.find(name);
  return values ? *values : none;
}

}  // namespace murelin
