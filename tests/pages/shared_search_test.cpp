// The passage of a peer's search answer: cut to its length with marks kept, and written as
// alternating runs.
#include "pages/shared_search.h"

#include <gtest/gtest.h>

#include <vector>

namespace murelin::handlers {
namespace {

TEST(SharedSearchPassage, CutToItsLengthWithMarksKept) {
  struct Case {
    Passage passage;
    std::size_t most;
    Passage expected;
  };
  const std::vector<Case> cases = {
      {{{"short ", false}, {"word", true}}, 200, {{"short ", false}, {"word", true}}},
      {{{"abcdef", false}}, 6, {{"abcdef", false}}},
      {{{"abcdefg", false}}, 6, {{"abcde\u2026", false}}},
      // Characters, not bytes; the ellipsis is one of them.
      {{{"\u00e9\u00e9\u00e9\u00e9", false}}, 3, {{"\u00e9\u00e9\u2026", false}}},
      // A cut inside a marked run keeps the mark on what is left.
      {{{"ab ", false}, {"word", true}, {" tail", false}}, 6, {{"ab ", false}, {"wo", true}, {"\u2026", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_passage(c.passage, c.most), c.expected) << c.most;
}

TEST(SharedSearchPassage, RunsAlternateStartingUnmarked) {
  struct Case {
    Passage passage;
    List expected;
  };
  const std::vector<Case> cases = {
      {{}, {""}},
      {{{"plain", false}}, {"plain"}},
      {{{"word", true}, {" after", false}}, {"", "word", " after"}},
      {{{"a ", false}, {"one", true}, {"two", true}, {" b", false}}, {"a ", "onetwo", " b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(passage_runs(c.passage), Value(c.expected));
}

}  // namespace
}  // namespace murelin::handlers
