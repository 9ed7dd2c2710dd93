#include "base/text.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(TextTest, TwoWhiteSpaceSets) {
  struct Case {
    char32_t code_point;
    bool white_space;
    bool space;
  } cases[] = {
      {U' ', true, true},     {U'\t', true, true},    {U'\v', true, true},     {0x1C, false, true},
      {0x1F, false, true},    {0x85, true, true},     {0xA0, true, true},      {0x2000, true, true},
      {0x200B, false, false}, {0x3000, true, true},   {U'a', false, false},    {0xFEFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_white_space(c.code_point), c.white_space) << static_cast<unsigned>(c.code_point);
    EXPECT_EQ(is_space(c.code_point), c.space) << static_cast<unsigned>(c.code_point);
  }
}

TEST(TextTest, TrimRemovesAsciiSpaceAndStripRemovesUnicodeSpace) {
  struct Case {
    std::string text;
    std::string trimmed;
    std::string stripped;
  } cases[] = {
      {"  a b \t\r\n", "a b", "a b"},
      {"\f\va\v", "a", "a"},
      {"", "", ""},
      {" \t ", "", ""},
      {"\xC2\xA0" "a\xE3\x80\x80", "\xC2\xA0" "a\xE3\x80\x80", "a"},  // NBSP and ideographic space
      {"\x1C" "a\x1F", "\x1C" "a\x1F", "a"},
      {" \xFF ", "\xFF", "\xFF"},  // an ill-formed byte is never space
      {"\xC2\x85x", "\xC2\x85x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(strip_space(c.text), c.stripped) << c.text;
    EXPECT_EQ(is_blank(c.text), c.stripped.empty()) << c.text;
  }
  EXPECT_EQ(strip_space(std::u32string_view(U"\u3000 a b\x1C")), U"a b");
}

TEST(TextTest, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(ascii_lower("MiXeD-09 \xC3\x89"), "mixed-09 \xC3\x89");
  EXPECT_EQ(ascii_lower('Q'), 'q');
  EXPECT_EQ(ascii_lower('['), '[');
}

}  // namespace
}  // namespace murelin
