#include "base/utf8.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Test, OneReplacementPerMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                      // truncated three-byte sequence
      {"\xF0\x9F\x98" "A", R + "A"},        // truncated four-byte sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte on its own
      {"\xC0\xAF", R + R},                  // overlong form
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE0\x80\x80", R + R + R},
      {"\x80\xBF", R + R},                  // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_valid_utf8(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.bytes;
    EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)), c.expected) << c.bytes;
  }
}

TEST(Utf8Test, DecodersDifferOnlyInHowManyReplacements) {
  struct Case {
    std::string bytes;
    std::u32string maximal_subpart;
    std::u32string per_byte;
  } cases[] = {
      {"a\xC3\xA9", U"a\u00E9", U"a\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600", U"\U0001F600"},
      {"\xE2\x82" "A", U"\uFFFDA", U"\uFFFD\uFFFDA"},
      {"\xF0\x9F\x98", U"\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", U"\uFFFD\uFFFD\uFFFD"},
      {"\xFF", U"\uFFFD", U"\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.maximal_subpart) << c.bytes;
    EXPECT_EQ(decode_utf8(c.bytes, Utf8Replacement::per_byte), c.per_byte) << c.bytes;
  }
}

TEST(Utf8Test, NextStepGivesCodePointAndLength) {
  struct Case {
    std::string bytes;
    Utf8Step step;
  } cases[] = {
      {"A", {U'A', 1, true}},         {"\xC3\xA9x", {0xE9, 2, true}},    {"\xE2\x82\xAC", {0x20AC, 3, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}}, {"\xE2\x82", {0xFFFD, 2, false}}, {"\xC1\x81", {0xFFFD, 1, false}},
  };
  for (const auto& c : cases) {
    const Utf8Step step = next_utf8(c.bytes, 0);
    EXPECT_EQ(step.code_point, c.step.code_point) << c.bytes;
    EXPECT_EQ(step.length, c.step.length) << c.bytes;
    EXPECT_EQ(step.well_formed, c.step.well_formed) << c.bytes;
  }
}

TEST(Utf8Test, EncodesEveryLengthAndCountsCodePoints) {
  std::string out;
  for (char32_t cp : {U'a', char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F600}}) append_utf8(out, cp);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(count_code_points(out), 4u);
  EXPECT_EQ(first_code_points(out, 2), "a\xC3\xA9");
  EXPECT_EQ(first_code_points(out, 9), out);
  // Each byte of an ill-formed subpart counts as one code point.
  EXPECT_EQ(count_code_points("\xE2\x82" "a"), 3u);
  EXPECT_EQ(first_code_points("\xE2\x82" "a", 1), "\xE2");
}

}  // namespace
}  // namespace murelin
