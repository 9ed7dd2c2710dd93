/*
 * Parses the JSON vectors once, on first use, into a document shared by later callers, and turns
 * its strings and tagged objects into the stack's own bytes and values.
 */
#include "mesh/rns/vectors.h"

#include <fstream>
#include <stdexcept>

namespace murelin::rns::testing {

const Json& vectors() {
  static const Json parsed = [] {
    std::ifstream in(std::string(MURELIN_SOURCE_DIR) + "/tests/mesh/rns/data/vectors.json");
    if (!in) throw std::runtime_error("vectors.json not found");
    return Json::parse(in);
  }();
  return parsed;
}

Bytes hex(const Json& value) { return from_hex(value.get<std::string>()); }

Value to_value(const Json& value) {
  if (value.is_null()) return Value();
  if (value.is_boolean()) return Value(value.get<bool>());
  if (value.is_number_integer()) return Value(value.get<long long>());
  if (value.is_number_float()) return Value(value.get<double>());
  if (value.is_string()) return Value(value.get<std::string>());
  if (value.is_array()) {
    List list;
    for (const auto& item : value) list.push_back(to_value(item));
    return Value(std::move(list));
  }
  // Tested before the general map case: an object whose one key is "bin" becomes bytes, while one
  // with further keys stays a map.
  if (value.size() == 1 && value.contains("bin")) return Value(hex(value["bin"]));
  Map map;
  for (auto it = value.begin(); it != value.end(); ++it) map.set(it.key(), to_value(it.value()));
  return Value(std::move(map));
}

}  // namespace murelin::rns::testing
