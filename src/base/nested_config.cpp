/*
 * Turns configuration text into sections in one pass over its lines, and answers lookups on the
 * result. The parser keeps a single pointer to the map that takes keys: a well-formed header moves
 * it, a skipped one leaves it where it was. Repeated names are stored side by side, and find()
 * merges them only at lookup.
 */
#include "base/nested_config.h"

#include "base/text.h"

namespace murelin {

namespace {

// For a line that starts with open ("[" or "[["): the trimmed name when close follows it and
// nothing but a comment comes after; nullopt for a malformed header.
std::optional<std::string> header_name(std::string_view line, std::string_view open, std::string_view close) {
  const std::size_t end = line.find(close, open.size());
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim(line.substr(end + close.size()));
  if (!rest.empty() && rest.front() != '#') return std::nullopt;
  return std::string(trim(line.substr(open.size(), end - open.size())));
}

}  // namespace

std::string unquote_config_value(std::string_view value) {
  value = trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
    // Text after the closing quote is dropped, while a "#" between the quotes survives: 'a # b' #
    // c gives a # b.
    const std::size_t close = value.find(value.front(), 1);
    if (close != std::string_view::npos) return std::string(value.substr(1, close - 1));
  }
  // The space is part of the match: a#b stays whole, a #b becomes a.
  const std::size_t comment = value.find(" #");
  if (comment != std::string_view::npos) value = trim(value.substr(0, comment));
  return std::string(value);
}

NestedConfig parse_nested_config(std::string_view text, ConfigValues values) {
  NestedConfig config;
  // Where keys go: the last section's own values, or its last subsection's. Null before the
  // first section. Invariant: points into config.sections.back() when set.
  std::map<std::string, std::string>* open = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Tested before the single bracket, which would match this line too.
    if (line.starts_with("[[")) {
      const auto name = header_name(line, "[[", "]]");
      if (!name || config.sections.empty()) continue;
      auto& subsections = config.sections.back().subsections;
      subsections.push_back(ConfigSubsection{*name, {}});
      // push_back may move the earlier subsections in memory, so the pointer is taken from the new
      // last element straight after it.
      open = &subsections.back().values;
      continue;
    }
    if (line.front() == '[') {
      const auto name = header_name(line, "[", "]");
      if (!name) continue;
      config.sections.push_back(ConfigSection{*name, {}, {}});
      open = &config.sections.back().values;
      continue;
    }
    const std::size_t equals = line.find('=');
    // Without this test for null, a key above the first section would write through a null
    // pointer.
    if (equals == std::string_view::npos || !open) continue;
    const std::string_view value = trim(line.substr(equals + 1));
    (*open)[std::string(trim(line.substr(0, equals)))] =
        values == ConfigValues::unquoted ? unquote_config_value(value) : std::string(value);
  }
  return config;
}

std::optional<std::string> NestedConfig::find(std::string_view section, std::optional<std::string_view> subsection,
                                              std::string_view key) const {
  // Overwritten by each match rather than returned at the first one: with key = 1 in one [a] and
  // key = 2 in a later [a], the result is 2.
  std::optional<std::string> found;
  auto look_in = [&](const std::map<std::string, std::string>& keys) {
    auto it = keys.find(std::string(key));
    if (it != keys.end()) found = it->second;
  };
  for (const ConfigSection& s : sections) {
    if (s.name != section) continue;
    if (!subsection) {
      look_in(s.values);
      continue;
    }
    for (const ConfigSubsection& sub : s.subsections) {
      if (sub.name == *subsection) look_in(sub.values);
    }
  }
  return found;
}

}  // namespace murelin
