#include "mesh/search_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace murelin::app {
namespace {

using Clock = SearchLimits::Clock;
using Refusal = SearchLimits::Refusal;
using std::chrono::seconds;

TEST(SearchLimits, AtMostTwoSearchesAtOnceWhoeverAsks) {
  SearchLimits limits;
  const Clock::time_point now = Clock::now();
  Refusal refusal = Refusal::none;
  auto first = limits.begin("a", now, &refusal);
  auto second = limits.begin("b", now, &refusal);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(limits.begin("c", now, &refusal), nullptr);
  EXPECT_EQ(refusal, Refusal::busy);
  first.reset();
  EXPECT_NE(limits.begin("c", now, &refusal), nullptr);
  EXPECT_EQ(refusal, Refusal::none);
}

TEST(SearchLimits, ThirtyAMinutePerAsker) {
  struct Case {
    const char* asker;
    seconds after;
    bool admitted;
  };
  // Thirty searches of "a" at 0 s have been answered before each case.
  const std::vector<Case> cases = {
      {"a", seconds(0), false},   // the 31st within the minute
      {"a", seconds(59), false},  // still within the minute
      {"b", seconds(0), true},    // another asker has a minute of its own
      {"a", seconds(60), true},   // a minute later the first ones no longer count
  };
  for (const Case& c : cases) {
    SearchLimits limits;
    const Clock::time_point start = Clock::now();
    Refusal refusal = Refusal::none;
    for (std::size_t i = 0; i < MAX_SEARCHES_PER_MINUTE; ++i) ASSERT_NE(limits.begin("a", start, &refusal), nullptr);
    auto slot = limits.begin(c.asker, start + c.after, &refusal);
    EXPECT_EQ(slot != nullptr, c.admitted) << c.asker << " after " << c.after.count() << " s";
    EXPECT_EQ(refusal, c.admitted ? Refusal::none : Refusal::too_many);
  }
}

TEST(SearchLimits, RefusedSearchesDoNotCount) {
  SearchLimits limits;
  const Clock::time_point now = Clock::now();
  Refusal refusal = Refusal::none;
  auto one = limits.begin("x", now, &refusal);
  auto two = limits.begin("x", now, &refusal);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(limits.begin("a", now, &refusal), nullptr);
  one.reset();
  two.reset();
  for (std::size_t i = 0; i < MAX_SEARCHES_PER_MINUTE; ++i) EXPECT_NE(limits.begin("a", now, &refusal), nullptr) << i;
}

}  // namespace
}  // namespace murelin::app
