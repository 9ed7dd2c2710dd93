/*
 * Turns configuration text into a StackConfig. read_config loads the file and hands its text to
 * parse_config, which starts from the defaults and changes fields as it meets known sections and
 * keys. Interface subsections are carried over as plain strings and converted only when a getter
 * of InterfaceConfig is called, so a bad value there surfaces as the caller's fallback and not as
 * a parse error.
 */
#include "mesh/rns/config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/nested_config.h"
#include "base/text.h"

namespace murelin::rns {

std::optional<bool> parse_bool(const std::string& text) {
  const std::string v = ascii_lower(trim(text));
  if (v == "yes" || v == "true" || v == "on" || v == "1") return true;
  if (v == "no" || v == "false" || v == "off" || v == "0") return false;
  return std::nullopt;
}

std::optional<std::string> InterfaceConfig::get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

bool InterfaceConfig::get_bool(const std::string& key, bool fallback) const {
  auto v = get(key);
  if (!v) return fallback;
  return parse_bool(*v).value_or(fallback);
}

long long InterfaceConfig::get_int(const std::string& key, long long fallback) const {
  auto v = get(key);
  if (!v) return fallback;
  long long out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // Both tests are needed: for "12ab" from_chars reports success after reading 12, and only the
  // end pointer shows the leftover text. Overflow is reported through ec.
  if (ec != std::errc() || end != v->data() + v->size()) return fallback;
  return out;
}

StackConfig parse_config(const std::string& text) {
  StackConfig config;
  // Section names are read in any case, as the reference does; subsection names and keys as
  // written.
  for (const ConfigSection& section : parse_nested_config(text, ConfigValues::unquoted).sections) {
    const std::string name = ascii_lower(section.name);
    if (name == "interfaces") {
      for (const ConfigSubsection& sub : section.subsections) config.interfaces.push_back({sub.name, sub.values});
    } else if (name == "reticulum") {
      if (auto it = section.values.find("enable_transport"); it != section.values.end()) {
        // An unreadable value counts as false here, so "maybe" turns transport off even if an
        // earlier [reticulum] section turned it on.
        config.enable_transport = parse_bool(it->second).value_or(false);
      }
      if (auto it = section.values.find("max_resource_size"); it != section.values.end()) {
        const std::string value(trim(it->second));
        std::size_t bytes = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
        // The unsigned parse takes no minus sign, so "-1" is unreadable; that and "0" leave the
        // limit as it was.
        if (ec == std::errc() && end == value.data() + value.size() && bytes > 0) config.max_resource_size = bytes;
      }
    } else if (name == "logging") {
      if (auto it = section.values.find("loglevel"); it != section.values.end()) {
        const std::string& value = it->second;
        int level = config.loglevel;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
        // For "5x" from_chars stores 5 in level but stops early, so config.loglevel keeps its
        // value. A fully read number is clamped: 9 becomes 7 and -3 becomes 0.
        if (ec == std::errc() && end == value.data() + value.size()) config.loglevel = std::clamp(level, 0, 7);
      }
    }
  }
  return config;
}

StackConfig read_config(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return StackConfig{};
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read Reticulum configuration " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return parse_config(content.str());
}

}  // namespace murelin::rns
