#include "mesh/rns/config.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murelin::rns {

namespace {

std::string trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A value without its quotes, or without a trailing " # comment" when unquoted.
std::string clean_value(std::string value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    auto close = value.find(value.front(), 1);
    if (close != std::string::npos) return value.substr(1, close - 1);
  }
  auto comment = value.find(" #");
  if (comment != std::string::npos) value = trim(value.substr(0, comment));
  return value;
}

}  // namespace

std::optional<bool> parse_bool(const std::string& text) {
  std::string v = lower(trim(text));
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
  if (ec != std::errc() || end != v->data() + v->size()) return fallback;
  return out;
}

StackConfig parse_config(const std::string& text) {
  StackConfig config;
  std::istringstream in(text);
  std::string line;
  std::string section;
  InterfaceConfig* current = nullptr;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("[[", 0) == 0) {
      auto close = t.find("]]");
      if (close == std::string::npos) continue;
      current = nullptr;
      if (section == "interfaces") {
        config.interfaces.push_back(InterfaceConfig{trim(t.substr(2, close - 2)), {}});
        current = &config.interfaces.back();
      }
      continue;
    }
    if (t[0] == '[') {
      auto close = t.find(']');
      if (close == std::string::npos) continue;
      section = lower(trim(t.substr(1, close - 1)));
      current = nullptr;
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = clean_value(t.substr(eq + 1));
    if (current) {
      current->values[key] = value;
    } else if (section == "reticulum" && key == "enable_transport") {
      config.enable_transport = parse_bool(value).value_or(false);
    } else if (section == "logging" && key == "loglevel") {
      int level = config.loglevel;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
      if (ec == std::errc() && end == value.data() + value.size()) config.loglevel = std::clamp(level, 0, 7);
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
