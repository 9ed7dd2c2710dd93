/*
 * Checks how a passage is cut from a text around its matches and written out as HTML or plain
 * text. The tests build match spans as byte offsets, pass them to passage_around and compare what
 * passage_html and passage_text make of the result. Expected strings are worked out in bytes, so
 * the window's length decides how many filler words each may hold.
 */
#include "pages/passage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace murelin::handlers {
namespace {

// The spans of every occurrence of each word in text, in text order (words given in order of
// appearance, each a whole word of the text).
std::vector<db::MatchSpan> spans_of(const std::string& text, const std::vector<std::string>& words) {
  std::vector<db::MatchSpan> spans;
  std::size_t from = 0;
  for (const std::string& word : words) {
    const std::size_t at = text.find(word, from);
    spans.push_back({at, at + word.size()});
    // Searching on from the end of the last word lets a repeated word find its next occurrence, as
    // the two "punk" need below.
    from = at + word.size();
  }
  return spans;
}

std::string repeat(const std::string& word, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
  return out;
}

TEST(Passage, MarksMatchesAndCutsAtWordsWithEllipses) {
  const std::string filler = repeat("lorem", 60);  // 359 bytes
  // The window takes whole words up to 240 bytes: 40 "lorem" with their spaces are 239, and one
  // more would make 245. Around the late "solar", 10 words before and 29 after also come to 239.
  struct {
    const char* name;
    std::string text;
    std::vector<std::string> words;
    std::string html;
  } cases[] = {
      {"short text, marks escaped", "a <b>solar</b> & punk", {"solar", "punk"},
       "a &lt;b&gt;<mark>solar</mark>&lt;/b&gt; &amp; <mark>punk</mark>"},
      {"white space runs read as one space", "  one\n\n\ttwo   three  ", {"two"}, "one <mark>two</mark> three"},
      {"no matches: the start", filler + " end", {}, repeat("lorem", 40) + "\u2026"},
      {"a match late in the text", filler + " solar " + filler, {"solar"},
       "\u2026" + repeat("lorem", 10) + " <mark>solar</mark> " + repeat("lorem", 29) + "\u2026"},
      {"the window with most matches wins", "solar " + filler + " punk punk " + filler, {"solar", "punk", "punk"},
       "\u2026" + repeat("lorem", 10) + " <mark>punk</mark> <mark>punk</mark> " + repeat("lorem", 28) + "\u2026"},
      {"only white space", " \n ", {}, ""},
  };
  for (const auto& c : cases) {
    const Passage passage = passage_around(c.text, spans_of(c.text, c.words));
    EXPECT_EQ(passage_html(passage), c.html) << c.name;
    // Up to two ellipses, one at each end, come on top of the length.
    EXPECT_LE(passage_text(passage).size(), PASSAGE_LENGTH + 2 * std::string("\u2026").size()) << c.name;
  }
}

TEST(Passage, TextDropsTheMarks) {
  const std::string text = "why <mark> here: solar";
  const Passage passage = passage_around(text, spans_of(text, {"solar"}));
  EXPECT_EQ(passage_text(passage), text);
  EXPECT_EQ(passage, (Passage{{"why <mark> here: ", false}, {"solar", true}}));
}

TEST(Passage, LongWordsAreCutBetweenCharacters) {
  // A text without white space (as Chinese is written) is cut at a character boundary.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xE4\xB8\xAD";  // 600 bytes
  const std::string passage = passage_text(passage_around(text, {}));
  EXPECT_EQ(passage, text.substr(0, 240) + "\u2026");
  // One byte in front shifts the boundaries: 1 + 79 * 3 = 238 fits, while an 80th character would
  // end at 241.
  const std::string shifted = "x" + text;
  EXPECT_EQ(passage_text(passage_around(shifted, {})), shifted.substr(0, 238) + "\u2026");
}

TEST(Passage, IgnoresSpansOutsideTheText) {
  const std::string text = "solar punk";
  // Only the first span adds a mark: the second lies inside it, the third starts past the 10 bytes
  // of text and the last is empty.
  const Passage passage = passage_around(text, {{6, 10}, {8, 9}, {20, 25}, {3, 3}});
  EXPECT_EQ(passage_html(passage), "solar <mark>punk</mark>");
}

}  // namespace
}  // namespace murelin::handlers
