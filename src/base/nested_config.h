// Reader of the nested-section configuration format that Reticulum's configuration file uses:
//
//   [section]              a top-level section
//     key = value          a key of the innermost open section
//     [[subsection]]       a subsection of the current top-level section
//       key = value
//   # comment              a whole-line comment
//
// The rules, for every line after leading and trailing ASCII white space are removed:
// - an empty line, and a line whose first character is "#", is skipped;
// - "[[name]]" opens a subsection of the current top-level section and "[name]" a new top-level
//   section (closing any subsection); the name is the text up to the first "]]" (or "]"), with
//   white space around it removed; after the brackets only white space or a "#" comment may
//   follow, else the line is malformed and skipped; a subsection before any section is ignored;
// - any other line with "=" sets the key before the first "=" to the value after it, both with
//   white space around them removed, in the innermost open section; before any section the
//   line is ignored; a later line with the same key replaces the earlier value;
// - any other line is skipped.
// Names and keys keep their case. Values are kept as written, or unquoted (ConfigValues).
// Parsing never throws and keeps file order; the structures are plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murelin {

// How a value is read.
enum class ConfigValues {
  // Exactly the text after "=", white space around it removed: "a" # x" stays as it is.
  as_written,
  // As the reference stack reads them: a value that starts with a quote (" or ') is the text up
  // to the matching closing quote; an unquoted value ends before the first " #" (an inline
  // comment), white space removed. A quote without its closing quote is read as unquoted.
  unquoted,
};

// The text of a value under the ConfigValues::unquoted rule.
std::string unquote_config_value(std::string_view value);

struct ConfigSubsection {
  std::string name;
  std::map<std::string, std::string> values;
};

struct ConfigSection {
  std::string name;
  std::map<std::string, std::string> values;   // keys before the first subsection
  std::vector<ConfigSubsection> subsections;  // in file order; a repeated name stays repeated
};

struct NestedConfig {
  std::vector<ConfigSection> sections;  // in file order; a repeated name stays repeated

  // The value of key in subsection of section (subsection nullopt: the section's own keys),
  // names compared exactly. Where a section or subsection name repeats, the last value set in
  // file order wins, as if the repeats were one. nullopt when absent.
  std::optional<std::string> find(std::string_view section, std::optional<std::string_view> subsection,
                                  std::string_view key) const;
};

NestedConfig parse_nested_config(std::string_view text, ConfigValues values);

}  // namespace murelin
