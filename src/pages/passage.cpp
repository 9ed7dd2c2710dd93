#include "pages/passage.h"

#include <algorithm>

#include "web/templates.h"

namespace murelin::handlers {

namespace {

// Bytes of text kept before the first match of the window, so the match is read in context.
constexpr std::size_t LEAD = 60;
constexpr std::string_view ELLIPSIS = "\u2026";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// at, moved back to the first byte of the UTF-8 character it falls in.
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool has_text(std::string_view text) { return std::any_of(text.begin(), text.end(), [](char c) { return !is_space(c); }); }

// Appends text to the passage with runs of white space read as one space, joining it to the
// last run when that has the same marking.
void append(Passage& passage, std::string_view text, bool marked) {
  if (text.empty()) return;
  if (passage.empty() || passage.back().marked != marked) passage.push_back({"", marked});
  std::string& out = passage.back().text;
  for (char c : text) {
    if (!is_space(c)) {
      out += c;
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
}

// The matches that can be used: inside text, not empty, in order and not overlapping.
std::vector<db::MatchSpan> usable(std::string_view text, const std::vector<db::MatchSpan>& matches) {
  std::vector<db::MatchSpan> spans;
  for (const db::MatchSpan& span : matches) {
    if (span.begin >= span.end || span.end > text.size()) continue;
    if (!spans.empty() && span.begin < spans.back().end) continue;
    spans.push_back(span);
  }
  return spans;
}

// Where the window starts: LEAD bytes before the first match of the window that holds the most
// matches, moved forward to the start of a word (or back to a character start inside a word
// that begins further back than the lead reaches).
std::size_t window_start(std::string_view text, const std::vector<db::MatchSpan>& spans) {
  if (spans.empty()) return 0;
  auto lead_start = [](std::size_t at) { return at > LEAD ? at - LEAD : 0; };
  std::size_t best = 0, best_count = 0;
  for (std::size_t first = 0, past = 0; first < spans.size(); ++first) {
    const std::size_t limit = lead_start(spans[first].begin) + PASSAGE_LENGTH;
    past = std::max(past, first);
    while (past < spans.size() && spans[past].end <= limit) ++past;
    if (past - first > best_count) {
      best = first;
      best_count = past - first;
    }
  }
  const std::size_t anchor = spans[best].begin;
  std::size_t begin = lead_start(anchor);
  if (begin == 0 || is_space(text[begin - 1])) return begin;
  for (std::size_t at = begin; at < anchor; ++at) {
    if (is_space(text[at])) return at + 1;
  }
  return character_start(text, begin);
}

}  // namespace

Passage passage_around(std::string_view text, const std::vector<db::MatchSpan>& matches) {
  const std::vector<db::MatchSpan> spans = usable(text, matches);
  std::size_t begin = window_start(text, spans);
  std::size_t end = std::min(text.size(), begin + PASSAGE_LENGTH);
  if (end < text.size() && !is_space(text[end])) {
    std::size_t word_start = end;
    while (word_start > begin && !is_space(text[word_start - 1])) --word_start;
    end = word_start > begin ? word_start : character_start(text, end);
  }
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  if (begin == end) return {};

  Passage passage;
  if (has_text(text.substr(0, begin))) append(passage, ELLIPSIS, false);
  std::size_t at = begin;
  for (const db::MatchSpan& span : spans) {
    if (span.end <= begin) continue;
    if (span.begin >= end) break;
    const std::size_t mark_begin = std::max(span.begin, begin), mark_end = std::min(span.end, end);
    append(passage, text.substr(at, mark_begin - at), false);
    append(passage, text.substr(mark_begin, mark_end - mark_begin), true);
    at = mark_end;
  }
  append(passage, text.substr(at, end - at), false);
  if (has_text(text.substr(end))) append(passage, ELLIPSIS, false);
  return passage;
}

std::string passage_html(const Passage& passage) {
  std::string out;
  for (const PassagePart& part : passage) {
    out += part.marked ? "<mark>" + templates::esc(part.text) + "</mark>" : templates::esc(part.text);
  }
  return out;
}

std::string passage_text(const Passage& passage) {
  std::string out;
  for (const PassagePart& part : passage) out += part.text;
  return out;
}

}  // namespace murelin::handlers
