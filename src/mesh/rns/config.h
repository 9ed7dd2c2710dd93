// The stack's reading of its configuration file: the nested-section format of
// base/nested_config.h with values unquoted as the reference reads them (quotes removed, inline
// " #" comments cut), section names in any case.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murelin::rns {

// One "[[Name]]" subsection of "[interfaces]", keys in lower case as written.
struct InterfaceConfig {
  std::string name;
  std::map<std::string, std::string> values;

  std::optional<std::string> get(const std::string& key) const;
  // The key read as a boolean (yes/no, true/false, on/off, 1/0, any case); fallback when absent
  // or unreadable.
  bool get_bool(const std::string& key, bool fallback) const;
  // The key read as a decimal integer; fallback when absent or unreadable.
  long long get_int(const std::string& key, long long fallback) const;
};

struct StackConfig {
  bool enable_transport = false;
  int loglevel = 2;  // warnings and worse unless the file says otherwise
  // "max_resource_size" of [reticulum]: the largest resource this node takes in, in bytes (a
  // positive decimal number); nullopt (the stack's default) when absent or unreadable. The
  // reference ignores keys it does not know, so one file serves both stacks.
  std::optional<std::size_t> max_resource_size;
  std::vector<InterfaceConfig> interfaces;
};

// Parses the text of a configuration file. Lines that fit no rule are skipped; never throws for
// malformed text.
StackConfig parse_config(const std::string& text);

// Reads and parses a file. Throws std::runtime_error when it exists but cannot be read; a missing
// file gives the defaults (no interfaces).
StackConfig read_config(const std::filesystem::path& file);

// Reads the boolean spellings of the format; nullopt for anything else.
std::optional<bool> parse_bool(const std::string& text);

}  // namespace murelin::rns
