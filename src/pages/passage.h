// The passage shown under a search result: a short part of a page's text around its best
// full-text match with the matched words marked, or the start of the text that semantic search
// matched, without marks. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "store/fts_matches.h"

namespace murelin::handlers {

// Longest passage, in bytes of the stored text (before ellipses are added).
inline constexpr std::size_t PASSAGE_LENGTH = 240;

// One run of a passage's text; marked runs are matched words.
struct PassagePart {
  std::string text;
  bool marked = false;
  bool operator==(const PassagePart&) const = default;
};

// A passage: its runs in order; empty when there is nothing to show.
using Passage = std::vector<PassagePart>;

// The passage of text around matches (byte spans into text, ascending, as the index reports
// them; spans that reach outside text are ignored). The window of at most PASSAGE_LENGTH bytes
// holding the most matches wins (the earliest among equals); it starts a little before its
// first match, is cut at white space (at a character boundary when a word is longer than the
// window), and carries "\u2026" at each end where text was cut off. Runs of white space read as
// one space. Without matches, the passage is the start of text, unmarked; for a text of white
// space only, it is empty.
Passage passage_around(std::string_view text, const std::vector<db::MatchSpan>& matches);

// The passage as HTML: every run escaped, marked runs inside <mark>...</mark>.
std::string passage_html(const Passage& passage);

// The passage as plain text, marks dropped.
std::string passage_text(const Passage& passage);

}  // namespace murelin::handlers
