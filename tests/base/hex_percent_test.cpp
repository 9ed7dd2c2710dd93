#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/percent.h"
#include "base/errors.h"

namespace murelin {
namespace {

TEST(HexTest, EncodesLowerCaseAndReadsEitherCase) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(to_hex(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(from_hex("000FA5ff"), bytes);
  EXPECT_TRUE(from_hex("").empty());
  for (const char* bad : {"abc", "zz", "0g", " 0"}) EXPECT_THROW(from_hex(bad), ValueError) << bad;
  struct {
    const char* text;
    bool hex;
  } cases[] = {{"0123456789abcdefABCDEF", true}, {"", false}, {"12 3", false}, {"<ab>", false}};
  for (const auto& c : cases) EXPECT_EQ(is_hex(c.text), c.hex) << c.text;
}

TEST(PercentTest, DecodesEscapesAndPlusAndEncodesAllButUnreserved) {
  struct Case {
    const char* text;
    bool plus_as_space;
    std::string decoded;
  } cases[] = {
      {"%FF%C3%A9+x", false, "\xEF\xBF\xBD\xC3\xA9+x"},
      {"a+b%20c", true, "a b c"},
      {"%ZZ%4", true, "%ZZ%4"},  // not an escape: kept
      {"%e2%82%ac", false, "\xE2\x82\xAC"},
      {"100%", false, "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
  EXPECT_EQ(percent_encode("a-_.~ z/\xC3\xA9"), "a-_.~%20z%2F%C3%A9");
  EXPECT_EQ(percent_decode(percent_encode("x=1&y=\xE2\x82\xAC"), false), "x=1&y=\xE2\x82\xAC");
  EXPECT_EQ(percent_encode_spaces_and_controls(std::string("/a b?%41\t\x7F\xC3\xA9\0", 13)),
            "/a%20b?%41%09\x7F\xC3\xA9%00");
}

TEST(PercentTest, FormPairsDropBlankAndNamelessPieces) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Pairs pairs;
  } cases[] = {
      {"a=&b=1&b=2&c&&d=x%20y+z&b=3", {{"b", "1"}, {"b", "2"}, {"d", "x y z"}, {"b", "3"}}},
      {"e%3Dq=1&x==1", {{"e=q", "1"}, {"x", "=1"}}},
      {"=v", {{"", "v"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_form_pairs(c.text), c.pairs) << c.text;
}

}  // namespace
}  // namespace murelin
