/*
 * Pins down how raw page bytes become stored text. Small HTML snippets go through extract_page,
 * which gives title, body, description and links, all resolved against one fixed page address. The
 * markup limiter and the charset decoder are also tested on their own, so a failure there can be
 * told from one in extraction. Expected values are exact, including inner spaces and the order of
 * links, so a change in whitespace or filtering shows up here.
 */
#include "store/extract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/extract_depth.h"
#include "store/text_decode.h"

namespace murelin::db {
namespace {

using ::testing::ElementsAre;

const std::string PAGE_URL = "https://shop.test/dir/page";

std::vector<std::string> hrefs(const PageContent& page) {
  std::vector<std::string> out;
  for (const Link& link : page.links) out.push_back(link.href);
  return out;
}

TEST(ExtractPage, LinkRules) {
  // Relative addresses resolve against /dir/page, so b/c becomes /dir/b/c and ../up becomes /up.
  // The fragment is dropped before duplicates are looked for, which makes /a#x the same link as
  // /a.
  PageContent page = extract_page(R"(
    <a href="/a">One <b>two</b></a>
    <a href="#top">fragment only</a> <a href="">empty</a> <a>no href</a>
    <a href="/a#x">duplicate</a>
    <a href="https://SHOP.test/case">host in other case</a>
    <a href="https://other.test/x">other site</a>
    <a href="/file.PDF">pdf</a> <a href="/s?q=1">query</a> <a href="/edit/action=x">action</a>
    <a href="/wiki/Special:Random">special</a> <a href="/wiki/Talk:X">talk</a>
    <a href="b/c"> </a>
    <a href="../up">  spaced   label  </a>
    <header><a href="/in-header">kept</a></header>
    <a href="//shop.test/scheme-relative">&nbsp;x&nbsp;</a>
  )", PAGE_URL);
  // Label pieces are trimmed and joined with nothing between them, so "One " and "two" give
  // "Onetwo", while spaces inside one piece stay. A blank label is replaced by the link's address,
  // and the no-break spaces around x are trimmed like ordinary ones.
  EXPECT_THAT(page.links, ElementsAre(Link{"https://shop.test/a", "Onetwo"},
                                      Link{"https://shop.test/dir/b/c", "https://shop.test/dir/b/c"},
                                      Link{"https://shop.test/up", "spaced   label"},
                                      Link{"https://shop.test/in-header", "kept"},
                                      Link{"https://shop.test/scheme-relative", "x"}));
}

TEST(ExtractPage, LabelsAreCutAtTwoHundredCharacters) {
  std::string word;
  for (int i = 0; i < 250; ++i) word += "\xC3\xA9";  // é, two bytes each
  PageContent page = extract_page("<a href='/x'>" + word + "</a>", PAGE_URL);
  ASSERT_EQ(page.links.size(), 1u);
  // 200 characters of two bytes each are 400 bytes. A cut that counted bytes would keep 100
  // characters, or could split one in the middle.
  EXPECT_EQ(page.links[0].label, word.substr(0, 400));
}

TEST(ExtractPage, DescriptionRule) {
  const std::string og(80, 'o'), short_desc(50, 's'), long_desc(120, 'l');
  auto description = [](const std::string& metas) { return extract_page(metas, PAGE_URL).description; };
  // The longest description wins, whichever tag holds it and wherever it stands: 120 characters
  // beat 80 and 50 here, and 80 beat 50 in the next check. Tag names are compared without regard
  // to case.
  EXPECT_EQ(description("<meta property='og:description' content='" + og + "'><meta name='description' content='" +
                        short_desc + "'><meta name='Description' content='" + long_desc + "'>"),
            long_desc);
  EXPECT_EQ(description("<meta property='OG:description' content='" + og + "'><meta name='description' content='" +
                        short_desc + "'>"),
            og);
  // Lengths are taken after trimming, so two spaces count as nothing and the single x wins.
  EXPECT_EQ(description("<meta name='description' content='  '><meta property='og:description' content=' x '>"), "x");
  EXPECT_EQ(description("<p>none</p>"), "");
}

TEST(ExtractPage, TitleAndBody) {
  struct Case {
    std::string html, title, body;
  };
  // A missing or empty title falls back to the page address, but a title of spaces only gives an
  // empty one. The title's text also opens the body, except inside a header, where it counts for
  // neither. Body pieces are trimmed and joined by one space, and the CDATA section is dropped as
  // a comment, leaving "a c".
  const Case cases[] = {
      {"<html><head><title> Hello </title></head><body><p>One</p>two<!-- hidden --><p>three  four</p></body>",
       "Hello", "Hello One two three  four"},
      {"<p>no title</p>", PAGE_URL, "no title"},
      {"<title>   </title><p>x</p>", "", "x"},
      {"<title></title><p>x</p>", PAGE_URL, "x"},
      {"<header><title>in header</title></header><title>second</title>", "second", "second"},
      {"<header>a</header><nav>b</nav><footer>c</footer><aside>d</aside><script>e</script><style>f</style>"
       "<noscript>g</noscript>",
       PAGE_URL, ""},
      {"<!DOCTYPE html><p>a<![CDATA[b]]>c</p>", PAGE_URL, "a c"},
  };
  for (const Case& c : cases) {
    PageContent page = extract_page(c.html, PAGE_URL);
    EXPECT_EQ(page.title, c.title) << c.html;
    EXPECT_EQ(page.body, c.body) << c.html;
  }
}

TEST(ExtractPage, OnlyHeaderNavFooterTextGivesEmptyBodyButLinks) {
  PageContent page = extract_page("<header><a href='/h'>H</a></header><nav><a href='/n'>N</a></nav>"
                                  "<footer><a href='/f'>F</a></footer>",
                                  PAGE_URL);
  EXPECT_EQ(page.body, "");
  EXPECT_THAT(hrefs(page), ElementsAre("https://shop.test/h", "https://shop.test/n", "https://shop.test/f"));
}

TEST(ExtractPage, SurvivesHostileMarkup) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<div>";
  deep += "bottom";
  EXPECT_EQ(extract_page(deep, PAGE_URL).body, "bottom");
  // The explicit length 3 keeps the zero byte and the b after it; built from the bare literal, the
  // string would end after the a.
  EXPECT_EQ(extract_page(std::string("a\0b", 3), PAGE_URL).title, PAGE_URL);
  EXPECT_EQ(extract_page("", PAGE_URL).body, "");
}

// A start tag that would nest deeper than the bound becomes an empty comment, and so does its end
// tag. With a bound of 2, the third div and its end tag are replaced while the outer two pairs
// stay balanced. An end tag that the parser would ignore must not lower the count: in the table
// case the depth stays 2 after the stray end tag, so the next div is the third level and is
// replaced.
TEST(BoundMarkupDepth, ReplacesOnlyTagsPastTheBound) {
  struct {
    const char* html;
    std::size_t max_depth;
    const char* bounded;
  } cases[] = {
      {"<div><div><div>x</div></div></div>", 2, "<div><div><!---->x<!----></div></div>"},
      // Void, self-closing and optional-end elements, comments and script text do not nest.
      {"<div><p>a<p>b<br><img src=x><li>c</div>", 1, "<div><p>a<p>b<br><img src=x><li>c</div>"},
      {"<div><svg><path/><path/></svg>", 2, "<div><svg><path/><path/></svg>"},
      {"<div><script>'<b><b>'</script><!-- <b> --></div>", 1, "<div><script>'<b><b>'</script><!-- <b> --></div>"},
      {"<div><!--><b></div>", 1, "<div><!--><!----></div>"},  // "<!-->" is a whole comment
      {"<div title='a>b'><i>x</i></div>", 1, "<div title='a>b'><!---->x<!----></div>"},
      // Links stay at any depth; end tags close only what the parser would close.
      {"<div><a href=/x>x</a></div>", 1, "<div><a href=/x>x</a></div>"},
      {"<div></x><div>", 1, "<div></x><!---->"},
      {"<div><table></div><div>", 2, "<div><table></div><!---->"},
      {"<span><div></span><i>", 2, "<span><div></span><!---->"},
      {"<div></div><div><b>", 1, "<div></div><div><!---->"},
      {"<div><script><b>", 1, "<div><script><!---->"},  // an unclosed script is read as markup
  };
  for (const auto& c : cases) EXPECT_EQ(bound_markup_depth(c.html, c.max_depth), c.bounded) << c.html;
}

TEST(ExtractPage, DeepMarkupKeepsItsTextAndLinks) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "top <span>deep</span> <a href='/deeper'>link</a>";
  // The closing tags matter as much as the opening ones: "after" has to come out as body text once
  // all of them have been read.
  for (int i = 0; i < 20000; ++i) deep += "</div>";
  deep += "after";
  PageContent page = extract_page(deep, PAGE_URL);
  EXPECT_EQ(page.body, "top deep link after");
  EXPECT_THAT(hrefs(page), ElementsAre("https://shop.test/deeper"));
}

TEST(DecodeBody, ChoosesCharsetFromHeaderThenMetaElseUtf8OrWindows1252) {
  EXPECT_EQ(decode_body("caf\xE9", "text/html; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body("<meta charset=\"windows-1252\">\x80", std::nullopt), "<meta charset=\"windows-1252\">\xE2\x82\xAC");
  // The header names no charset, so the meta tag decides: byte C1 is a Cyrillic letter in koi8-r
  // but an accented A in windows-1252.
  EXPECT_EQ(decode_body("<meta http-equiv=content-type content='text/html; charset=koi8-r'>\xC1", "text/html"),
            "<meta http-equiv=content-type content='text/html; charset=koi8-r'>\xD0\xB0");
  // No declaration: valid UTF-8 stays UTF-8, anything else is read as windows-1252.
  EXPECT_EQ(decode_body("ok \xFF end", std::nullopt), "ok \xC3\xBF end");
  // The literals are split after \xDF and \x9F because the following e is a hex digit and would be
  // read as part of the escape.
  EXPECT_EQ(decode_body("<p>Stra\xDF" "e, \xE4, caf\xE9 \x80</p>", "text/html"),
            "<p>Stra\xC3\x9F" "e, \xC3\xA4, caf\xC3\xA9 \xE2\x82\xAC</p>");
  EXPECT_EQ(decode_body("Stra\xC3\x9F" "e caf\xC3\xA9", std::nullopt), "Stra\xC3\x9F" "e caf\xC3\xA9");
  // An unknown charset name does not lead to the windows-1252 fallback: the lone byte E9 becomes
  // the replacement character instead of é.
  EXPECT_EQ(decode_body("x\xE9", "text/html; charset=no-such-charset"), "x\xEF\xBF\xBD");
  // A UTF-8 byte order mark outweighs the charset in the header and is itself removed from the
  // text.
  EXPECT_EQ(decode_body("\xEF\xBB\xBFhi", "text/html; charset=iso-8859-1"), "hi");
}

}  // namespace
}  // namespace murelin::db
