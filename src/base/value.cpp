/*
 * Checking the type first keeps as_map from throwing on non-maps.
 */
#include "base/value.h"

namespace murelin {

const Value* Value::get(std::string_view key) const {
  if (!is_map()) return nullptr;
  return as_map().find(key);
}

}  // namespace murelin
