// The built-in templates of the settings page: names and order, the content marker once, the
// navigation bar and the search-engine link with the escaped site name, phone width, and the
// dark scheme only where its name says.
#include "web/builtin_templates.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "web/templates.h"

namespace murelin::templates {
namespace {

std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

TEST(BuiltinTemplatesTest, DefaultIsTheDefaultLookPlainThePlainTemplateAndTheReadableOnesCarryWhatPagesNeed) {
  const std::string name = "A&B <\"x\">";
  const std::vector<BuiltinTemplate> all = builtin_templates(name);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "Default");
  EXPECT_EQ(all[0].text, navigation_template(name));
  EXPECT_EQ(all[1].name, "Plain");
  EXPECT_EQ(all[1].text, DEFAULT_TEMPLATE);

  struct {
    std::string name;
    bool dark;
  } readable[] = {{"Readable", false}, {"Readable, dark when the system is", true}};
  for (std::size_t i = 0; i < 2; ++i) {
    const BuiltinTemplate& chosen = all[i + 2];
    SCOPED_TRACE(chosen.name);
    EXPECT_EQ(chosen.name, readable[i].name);
    EXPECT_EQ(count(chosen.text, CONTENT_MARKER), 1u);
    EXPECT_EQ(count(chosen.text, navigation_bar(name)), 1u);
    EXPECT_NE(navigation_bar(name).find(">A&amp;B &lt;&quot;x&quot;&gt;</a>"), std::string::npos);
    EXPECT_EQ(count(chosen.text, "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), 1u);
    EXPECT_EQ(count(chosen.text, "<link rel=\"search\" type=\"application/opensearchdescription+xml\" "
                                 "title=\"A&amp;B &lt;&quot;x&quot;&gt;\" href=\"/opensearch.xml\">"),
              1u);
    EXPECT_EQ(count(chosen.text, "prefers-color-scheme:dark"), readable[i].dark ? 1u : 0u);
    // Nothing in a template leaves the site: no address of another host.
    EXPECT_EQ(count(chosen.text, "//"), 0u);
  }
  // The name reaches the text escaped only.
  for (const BuiltinTemplate& chosen : all) EXPECT_EQ(count(chosen.text, name), 0u);
}

// The default look is plain CSS for a phone and a laptop, and loads nothing from elsewhere.
TEST(BuiltinTemplatesTest, DefaultLookIsMadeForPhonesAndLoadsNothing) {
  const std::string look = navigation_template("murelin");
  for (std::string_view part : {"font-size:16px", "min-height:2.25rem", "overflow-wrap:anywhere",
                                "prefers-color-scheme:dark", "table{display:block;max-width:100%;overflow-x:auto",
                                "@media (max-width:40rem)", "<meta name=\"color-scheme\" content=\"light dark\">"}) {
    EXPECT_EQ(count(look, part), 1u) << part;
  }
  EXPECT_EQ(count(look, CONTENT_MARKER), 1u);
  EXPECT_EQ(count(look, "//"), 0u);
  EXPECT_EQ(count(look, "<script"), 0u);
}

using NavigationBarTest = murelin::testing::DatabaseTest;

TEST_F(NavigationBarTest, NavigationTemplateUsesTheSameBar) {
  EXPECT_NE(_default_template().find("<body>\n" + navigation_bar("murelin") + "\n<hr>\n{{content}}"), std::string::npos);
}

}  // namespace
}  // namespace murelin::templates
