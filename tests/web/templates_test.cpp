/*
 * Checks the exact HTML and page numbers that the escaping, page wrapping and pagination helpers
 * return. The wrapping test runs on the database fixture because wrap_page reads stored settings,
 * and its steps depend on order: each works with the settings saved before it.
 */
#include "web/templates.h"

#include "store/db.h"
#include "support/temp_home.h"
#include "web/page_head.h"
#include "web/pagination.h"

namespace murelin {
namespace {

using murelin::testing::DatabaseTest;
using templates::esc;
using templates::wrap_page;

TEST(EscTest, EscapesAllFiveCharactersOnce) {
  EXPECT_EQ(esc("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; &#x27;d&#x27;");
  EXPECT_EQ(esc(42), "42");
  // Text that already looks like an entity is escaped again, so callers must pass raw text.
  EXPECT_EQ(esc("&amp;"), "&amp;amp;");
}

TEST_F(DatabaseTest, WrapPageChoosesTemplate) {
  db::set_setting("site_name", "A&B");
  std::string page = wrap_page("<p>x</p>");
  EXPECT_NE(page.find("<p><b><a href=\"/\">A&amp;B</a></b> | <a href=\"/\">search</a>"), std::string::npos);
  EXPECT_NE(page.find("<hr>\n<p>x</p>\n</body>"), std::string::npos);

  // Without a content marker the body would have nowhere to go, so the default template is used
  // instead.
  db::set_setting("custom_template", "<main>no marker</main>");
  EXPECT_EQ(wrap_page("x"), templates::fill_page(templates::with_head_marker(templates::_default_template()), "x",
                                                 "A&amp;B"));

  // The head elements go in front of a template without a head; the body follows the markers.
  db::set_setting("custom_template", "[{{content}}|{{content}}]");
  const std::string head = "<!DOCTYPE html>\n" + templates::head_elements("A&amp;B") + "\n";
  // A body that spells the marker stays literal, as inserted text is not expanded again.
  EXPECT_EQ(wrap_page("{{content}}"), head + "[{{content}}|{{content}}]");
  EXPECT_EQ(wrap_page("b"), head + "[b|b]");
  // Passing true bypasses the custom template still stored, which has no rule element.
  EXPECT_NE(wrap_page("b", true).find("<hr>"), std::string::npos);
}

TEST(PaginationTest, PageNumberAndNavigation) {
  using handlers::_page_nav;
  using handlers::_paginate;
  // Zero, negative, non-numeric and overflowing values fall back to page 1.
  struct {
    FormFields query;
    std::int64_t page;
  } cases[] = {{{}, 1},          {{{"p", {"0"}}}, 1}, {{{"p", {"-4"}}}, 1},
               {{{"p", {"abc"}}}, 1}, {{{"p", {"3"}}}, 3}, {{{"p", {" 3"}}}, 3},
               {{{"p", {"99999999999999999999999"}}}, 1}};
  for (const auto& c : cases) EXPECT_EQ(_paginate(c.query), c.page);

  // Ten items fit one page of the default size, so there is no navigation; an eleventh starts page
  // 2.
  EXPECT_EQ(_page_nav(1, 10, "/pages"), "");
  EXPECT_EQ(_page_nav(1, 11, "/pages"), "<p class=\"pagination\">page 1 of 2 | <a href=\"/pages?p=2\">next &raquo;</a></p>");
  EXPECT_EQ(_page_nav(2, 11, "/?q=x"), "<p class=\"pagination\"><a href=\"/?q=x&p=1\">&laquo; prev</a> | page 2 of 2</p>");
  // A page past the end is not clamped: 30 items make 3 pages, yet the previous link leads to 4.
  EXPECT_EQ(_page_nav(5, 30, "/pages", 10),
            "<p class=\"pagination\"><a href=\"/pages?p=4\">&laquo; prev</a> | page 5 of 3</p>");
  EXPECT_EQ(_page_nav(1, 60, "/pages", 50).find("page 1 of 2") != std::string::npos, true);
}

}  // namespace
}  // namespace murelin
