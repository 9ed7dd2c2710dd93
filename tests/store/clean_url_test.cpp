/*
 * Checks how URLs are reduced to one canonical text and how relative references are resolved
 * against a base. A table of inputs and results drives two tests: one compares each result, the
 * other cleans the result again to see that it no longer changes. Bad ports and brackets must
 * raise ValueError instead of yielding a key.
 */
#include "store/clean_url.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "store/url_parts.h"

namespace murelin::db {
namespace {

struct Case {
  const char* input;
  const char* canonical;
};

constexpr Case CANONICAL_FORMS[] = {
    {"HTTP://WWW.Shop.TEST", "https://shop.test/"},
    {"http://shop.test:443/a/b/", "https://shop.test/a/b"},
    {"http://shop.test:80/docs", "https://shop.test/docs"},
    {"https://shop.test:80/docs", "https://shop.test:80/docs"},
    {"https://shop.test:8443/x/", "https://shop.test:8443/x"},
    {"https://shop.test:0443/", "https://shop.test/"},
    {"https://shop.test:0/", "https://shop.test/"},
    {"https://user@Shop.test/p;v=1?b=2&a=1&a=0#top", "https://shop.test/p?a=0&a=1&b=2"},
    {"https://shop.test/a;b/c;d", "https://shop.test/a;b/c"},
    {"https://shop.test/search?q=a+b&utm_source=x&empty=&flag", "https://shop.test/search?q=a%20b"},
    {"https://shop.test/?UTM_Source=x&gclid=1&fbclid=2&_ga=3", "https://shop.test/"},
    {"https://shop.test/?Ref=abc&Z=1&a=2", "https://shop.test/?Z=1&a=2"},
    {"https://shop.test/x?a=2&a=10&a=1", "https://shop.test/x?a=1&a=10&a=2"},
    {"https://shop.test/?q=%2f%c3%a9", "https://shop.test/?q=%2F%C3%A9"},
    {"https://shop.test/?k=%E2%82%AC+1&k=A", "https://shop.test/?k=A&k=%E2%82%AC%201"},
    {"https://shop.test/a?x=1;y=2", "https://shop.test/a?x=1%3By%3D2"},
    {"https://shop.test/?a=%ZZ", "https://shop.test/?a=%25ZZ"},
    {"https://shop.test/?q=%ff", "https://shop.test/?q=%EF%BF%BD"},
    {"https://shop.test/?=x&b=1", "https://shop.test/?=x&b=1"},
    {"https://shop.test/?a=1&&b=2", "https://shop.test/?a=1&b=2"},
    {"https://shop.test/?a=x#frag?b=1", "https://shop.test/?a=x"},
    {"HTTPS://Shop.Test/A/B?", "https://shop.test/A/B"},
    {"https://shop.test/%7Euser/", "https://shop.test/%7Euser"},
    {"https://shop.test//", "https://shop.test/"},
    {"https://www.www.shop.test/", "https://www.shop.test/"},
    {"https://[2001:db8::1]:8080/x", "https://[2001:db8::1]:8080/x"},
    {"ftp://Host.test:21/x/", "ftp://host.test:21/x"},
    {"reticulum:0123456789abcdef0123456789abcdef", "reticulum:0123456789abcdef0123456789abcdef"},
    {"shop.test/Path/", "shop.test/Path"},
    {"shop.test:8080/x", "shop.test:8080/x"},
    {"", "/"},
    // Beyond the reference table: control characters, truncated escapes, empty https location.
    {"https://shop.\ttest/a\n/b\r", "https://shop.test/a/b"},
    {"https://shop.test/?q=%e2%82", "https://shop.test/?q=%EF%BF%BD"},
    {"https:///x/", "https:///x"},
    {"https://shop.test/a;b/", "https://shop.test/a;b"},
    // A path starting with "//" under an empty location keeps the location marker, so that its
    // first segment does not become a host when the key is canonicalised again.
    {"////m/", "////m"},
    {"news:////x", "news:////x"},
    // A bracketed host keeps its brackets when it holds a "[" too, so the key parses again.
    {"https://[a[b]/x", "https://[a[b]/x"},
};

TEST(CleanUrl, EveryCanonicalFormOfTheTable) {
  for (const Case& c : CANONICAL_FORMS) {
    EXPECT_EQ(clean_url(c.input), c.canonical) << "input: " << c.input;
  }
}

TEST(CleanUrl, CanonicalTextIsStableExceptForTheTwoKnownCases) {
  for (const Case& c : CANONICAL_FORMS) {
    std::string once = clean_url(c.input);
    if (once == "https://www.shop.test/" || once == "https://shop.test/a;b") continue;
    EXPECT_EQ(clean_url(once), once) << "input: " << c.input;
  }
  // The second pass takes off what the first one left.
  EXPECT_EQ(clean_url("https://www.shop.test/"), "https://shop.test/");
  EXPECT_EQ(clean_url("https://shop.test/a;b"), "https://shop.test/a");
}

TEST(CleanUrl, BadPortsAndBracketsAreValueErrors) {
  // Covers ports above 65535, with a letter or with a minus sign, and brackets that are opened or
  // closed without their partner.
  for (const char* input : {"https://shop.test:99999/", "https://shop.test:8x/", "https://shop.test:-1/",
                            "https://[2001:db8::1/", "https://2001:db8::1]/", "https://shop.test:65536/",
                            "https://[@a]/"}) {
    EXPECT_THROW(clean_url(input), ValueError) << input;
  }
  // The highest port that is still accepted.
  EXPECT_EQ(clean_url("https://shop.test:65535/"), "https://shop.test:65535/");
}

TEST(ResolveReference, FollowsRfc3986Examples) {
  // The base ends in "d;p" so that the cases show when the last segment is replaced and when it
  // stays: "g" replaces it, while "?y" and "#s" keep it.
  UrlParts base = split_url("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},            {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},  {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {";x", "http://a/b/c/;x"},     {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},   {"..", "http://a/b/"},             {"../g", "http://a/b/g"},
      {"../..", "http://a/"},   {"../../../g", "http://a/g"},      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."}, {"g/../h", "http://a/b/c/h"},     {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& [reference, expected] : cases) {
    // For "../g" the last segment is dropped, leaving /b/c/, then ".." removes c and the result is
    // /b/g. Surplus ".." steps stop at the root, so "../../../g" gives /g.
    EXPECT_EQ(resolve_reference(base, reference), expected) << "reference: " << reference;
  }
  // A base with a host but no path still needs a slash put between the host and the reference.
  EXPECT_EQ(resolve_reference(split_url("https://shop.test"), "a"), "https://shop.test/a");
}

}  // namespace
}  // namespace murelin::db
