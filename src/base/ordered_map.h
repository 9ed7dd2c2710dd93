// The one map of the system: text keys to values, kept in the order in which keys were first
// inserted. Assigning to a present key changes its value and keeps its place. Order matters to
// every user: JSON objects are written, mesh payloads packed and headers sent in it.
//
// Lookups scan the entries: the maps here are small (request fields, headers, JSON objects,
// mesh payloads). Plain data: copyable, and safe to share between threads when not modified.
//
// Every member is defined inside the template, so a map of a type that is still incomplete
// where the map is named (Value holds OrderedMap<Value>) compiles with any standard library:
// the bodies are instantiated only where they are used, after the type is complete.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murelin {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;

  OrderedMap() = default;
  // A key given twice keeps its first place and takes its last value.
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& entry : entries) set(entry.first, entry.second);
  }

  // The value under key, or nullptr when the key is absent.
  const V* find(std::string_view key) const {
    for (const auto& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  V* find(std::string_view key) {
    return const_cast<V*>(static_cast<const OrderedMap&>(*this).find(key));
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // A copy of the value under key, or fallback when the key is absent.
  template <class Fallback = V>
  V get(std::string_view key, Fallback&& fallback = Fallback()) const {
    const V* found = find(key);
    return found ? *found : V(std::forward<Fallback>(fallback));
  }

  // The value under key, inserted value-initialised at the end when absent.
  V& operator[](std::string_view key) {
    if (V* found = find(key)) return *found;
    entries_.emplace_back(std::string(key), V());
    return entries_.back().second;
  }
  void set(std::string_view key, V value) { (*this)[key] = std::move(value); }
  // Removes key; false when it was absent. The other entries keep their order.
  bool erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

  // Equal when the same keys hold equal values in the same order.
  bool operator==(const OrderedMap& other) const { return entries_ == other.entries_; }

 private:
  // Invariant: no two entries share a key.
  std::vector<Entry> entries_;
};

// Text to text: cookies and response headers.
using StringMap = OrderedMap<std::string>;

}  // namespace murelin
