/*
 * Checks how form bodies and cookie headers are split into names and values, including malformed
 * pieces. Forms keep repeated values and percent-decode, while cookies keep one value per name,
 * undecoded.
 */
#include "web/text_codec.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(FormDecodingTest, DropsBlankAndNamelessPiecesAndKeepsOrder) {
  FormFields fields = decode_form("a=&b=1&b=2&c&&d=x%20y+z&b=3");
  FormFields expected{{"b", {"1", "2", "3"}}, {"d", {"x y z"}}};
  EXPECT_EQ(fields, expected);
  EXPECT_EQ(decode_form("q=caf%C3%A9&bad=%ZZ%4&e%3Dq=1").first("q"), "caf\xC3\xA9");
  // Invalid or cut-off escapes stay as written.
  EXPECT_EQ(decode_form("bad=%ZZ%4").first("bad"), "%ZZ%4");
  // Splitting comes before decoding, so an encoded equals sign can belong to the name.
  EXPECT_EQ(decode_form("e%3Dq=1").first("e=q"), "1");
  EXPECT_EQ(decode_form("x==1").first("x"), "=1");
}

TEST(CookieHeaderTest, SplitsTrimsAndKeepsTheLaterValue) {
  // A piece without an equals sign is dropped.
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
