/*
 * Keeps map entries in the order they were first added and finds them by a linear search. Writes
 * go through operator[], which is what keeps keys unique.
 */
#include "web/value.h"

#include <algorithm>

namespace murelin {

Map::Map(std::initializer_list<Entry> entries) {
  // A repeated key keeps its first place but takes the last value: a=1, b=2, a=3 gives a=3, b=2.
  for (const auto& entry : entries) set(entry.first, entry.second);
}

const Value* Map::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value* Map::find(std::string_view key) {
  for (auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Value& Map::operator[](std::string_view key) {
  if (Value* found = find(key)) return *found;
  entries_.emplace_back(std::string(key), Value());
  return entries_.back().second;
}

void Map::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }

bool Map::erase(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

// Compares the sequences, so the same entries in another order are not equal.
bool Map::operator==(const Map& other) const { return entries_ == other.entries_; }

const Value* Value::get(std::string_view key) const {
  // A value that is not a map answers like a missing key.
  if (!is_map()) return nullptr;
  return as_map().find(key);
}

}  // namespace murelin
