// Every page's head, whatever the template: document type, viewport, a title naming the page,
// the manifest, the theme colour and the icons, placed where the template asks or before its
// </head>.
#include "web/page_head.h"

#include <gtest/gtest.h>

#include "store/db.h"
#include "support/temp_home.h"
#include "web/templates.h"

namespace murelin::templates {
namespace {

using murelin::testing::DatabaseTest;

// Counts occurrences that do not overlap. part must not be empty, because the search moves on by
// its length.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

// Whole tags, so that a count of one shows the element is present, exact and not repeated.
constexpr std::string_view VIEWPORT = "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
constexpr std::string_view MANIFEST = "<link rel=\"manifest\" href=\"/manifest.webmanifest\">";

TEST(PageHeadTest, TitleNamesThePageThenTheSite) {
  // The site name comes last and is escaped. With no page name it stands alone, without the dash.
  EXPECT_EQ(page_title("kelp \u2014 search", "murelin"), "kelp \u2014 search \u2014 murelin");
  EXPECT_EQ(page_title("", "A&B"), "A&amp;B");
  struct {
    std::string body, heading;
  } cases[] = {
      {"<h1>customize</h1><h2>name</h2>", "customize"},
      {"<p>x</p><H1 class=\"t\">tag: <a href=\"/t\">kites</a>\n  &amp; sails </H1>", "tag: kites &amp; sails"},
      {"<h10>no</h10><p>none</p>", ""},
      {"<h2>semantic search index</h2><h1>later</h1>", "later"},
      {"<h2>semantic  search index</h2><h2>more</h2>", "semantic search index"},
      {"<h1>unclosed", "unclosed"},
      {"", ""},
  };
  // Tags inside the heading are dropped and runs of white space become one space. An h1 wins over
  // an earlier h2, h10 is not taken for h1, and an unclosed heading runs to the end of the text.
  for (const auto& c : cases) EXPECT_EQ(first_heading(c.body), c.heading) << c.body;
}

TEST(PageHeadTest, HeadElementsGoWhereTheTemplateAsks) {
  // In the expected text, [head+title] and [head] stand for the generated elements with and
  // without their title tag. The second is for a template that writes its own title.
  struct {
    std::string name, template_text, expected;
  } cases[] = {
      {"before </head>", "<html><head><style>x</style></HEAD><body>{{content}}</body></html>",
       "<!DOCTYPE html>\n<html><head><style>x</style>[head+title]</HEAD><body>B</body></html>"},
      {"no head: at the top", "<main>{{content}}</main>", "<!DOCTYPE html>\n[head+title]\n<main>B</main>"},
      {"own doctype kept", "  <!doctype html>\n<p>{{content}}</p>", "  <!doctype html>\n[head+title]\n<p>B</p>"},
      {"head marker", "<!DOCTYPE html><head>{{head}}</head>{{content}}", "<!DOCTYPE html><head>[head+title]</head>B"},
      {"title marker", "<head><title>{{title}} | mine</title></head>{{content}}",
       "<!DOCTYPE html>\n<head><title>T | mine</title>[head]</head>B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.expected;
    // Replaces the first occurrence of a token and does nothing if it is missing, so both tokens
    // can be tried on every case.
    const auto put = [&expected](std::string_view token, const std::string& with) {
      const std::size_t at = expected.find(token);
      if (at != std::string::npos) expected.replace(at, token.size(), with);
    };
    put("[head+title]", head_elements("T"));
    put("[head]", head_elements("T", false));
    // The marker is added to the template first and the page filled in afterwards, in the same two
    // steps for each template.
    EXPECT_EQ(fill_page(with_head_marker(c.template_text), "B", "T"), expected);
  }
  const std::string head = head_elements("T");
  // The title is "T", and each element must occur exactly once.
  for (std::string_view part : {VIEWPORT, MANIFEST, std::string_view("<title>T</title>"),
                                std::string_view("<meta name=\"theme-color\" content=\"#2e5e4e\">"),
                                std::string_view("href=\"/favicon.ico\""), std::string_view("rel=\"apple-touch-icon\"")}) {
    EXPECT_EQ(count(head, part), 1u) << part;
  }
  EXPECT_EQ(count(head_elements("T", false), "<title>"), 0u);
  // Markers inside the body are the body's own text.
  EXPECT_EQ(fill_page("{{content}}|{{title}}", "{{head}}{{title}}", "T"), "{{head}}{{title}}|T");
}

TEST_F(DatabaseTest, EveryTemplateGivesPagesTheirHead) {
  // The ampersand shows that the site name is escaped in the title.
  db::set_setting("site_name", "kelp & co");
  // Covers an empty setting, a full document, a bare fragment and a template with no content
  // marker.
  const char* templates[] = {"", "<html><head></head><body>{{content}}</body></html>", "[{{content}}]",
                             "no marker, so the navigation template"};
  for (const char* stored : templates) {
    SCOPED_TRACE(stored);
    db::set_setting("custom_template", stored);
    for (bool use_default : {false, true}) {
      const std::string page = wrap_page("<h1>tags</h1><p>x</p>", use_default);
      // rfind from position 0 can match only at the very start, so this tests for a prefix.
      EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
      EXPECT_EQ(count(page, VIEWPORT), 1u);
      EXPECT_EQ(count(page, MANIFEST), 1u);
      // No title was passed, so it is taken from the h1 in the body.
      EXPECT_EQ(count(page, "<title>tags \u2014 kelp &amp; co</title>"), 1u);
    }
  }
  // A title given by the caller is used when the body has no heading.
  EXPECT_EQ(count(wrap_page("<p>x</p>", false, "kelp \u2014 search"), "<title>kelp \u2014 search \u2014 kelp &amp; co</title>"), 1u);
}

}  // namespace
}  // namespace murelin::templates
