#include "web/text_codec.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(FormDecodingTest, DropsBlankAndNamelessPiecesAndKeepsOrder) {
  FormFields fields = decode_form("a=&b=1&b=2&c&&d=x%20y+z&b=3");
  FormFields expected{{"b", {"1", "2", "3"}}, {"d", {"x y z"}}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(decode_form("q=caf%C3%A9&bad=%ZZ%4&e%3Dq=1").first("q"), "caf\xC3\xA9");
  EXPECT_EQ(decode_form("bad=%ZZ%4").first("bad"), "%ZZ%4");
  EXPECT_EQ(decode_form("e%3Dq=1").first("e=q"), "1");
  EXPECT_EQ(decode_form("x==1").first("x"), "=1");
}

TEST(Utf8DecodingTest, OneReplacementPerMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                               // truncated three-byte sequence
      {"\xF0\x9F\x98" "A", "\xEF\xBF\xBD" "A"},                   // truncated four-byte sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte on its own
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
  }
  EXPECT_EQ(percent_decode("%FF%C3%A9+x", false), "\xEF\xBF\xBD\xC3\xA9+x");
}

TEST(CookieHeaderTest, SplitsTrimsAndKeepsTheLaterValue) {
  struct {
    const char* header;
    StringMap cookies;
  } cases[] = {
      {"_csrf=abc; theme=dark", {{"_csrf", "abc"}, {"theme", "dark"}}},
      {" a = 1 ;flag; b==2=; a=3", {{"a", "3"}, {"b", "=2="}}},
      {"=x; empty=", {{"", "x"}, {"empty", ""}}},
      {"q=\"quoted%20\"", {{"q", "\"quoted%20\""}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cookie_header(c.header), c.cookies) << c.header;
}

}  // namespace
}  // namespace murelin
