#include "base/nested_config.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(NestedConfigTest, ReadsSectionsSubsectionsAndKeys) {
  const NestedConfig config = parse_nested_config(
      "# top comment\n[reticulum]\n  enable_transport = False\n\n[interfaces]\n  [[Default Interface]]\n"
      "    type = AutoInterface\n  [[TCP Transport]]\n    target_host = h\n    target_port=7\n"
      "[logging]\n  loglevel = 4\r\n",
      ConfigValues::as_written);
  ASSERT_EQ(config.sections.size(), 3u);
  EXPECT_EQ(config.sections[1].name, "interfaces");
  ASSERT_EQ(config.sections[1].subsections.size(), 2u);
  EXPECT_EQ(config.sections[1].subsections[1].name, "TCP Transport");
  EXPECT_EQ(config.find("reticulum", std::nullopt, "enable_transport"), "False");
  EXPECT_EQ(config.find("interfaces", "TCP Transport", "target_port"), "7");
  EXPECT_EQ(config.find("interfaces", "Default Interface", "target_host"), std::nullopt);
  EXPECT_EQ(config.find("logging", std::nullopt, "loglevel"), "4");
  EXPECT_EQ(config.find("Logging", std::nullopt, "loglevel"), std::nullopt);  // names keep their case
}

// Where the line "key = <value>" lands in a subsection, and what each reading makes of it.
TEST(NestedConfigTest, QuoteAndCommentRules) {
  struct Case {
    const char* line;
    std::optional<std::string> as_written;
    std::optional<std::string> unquoted;
  } cases[] = {
      {"key = plain", "plain", "plain"},
      {"key =   spaced out  ", "spaced out", "spaced out"},
      {"key = \"quoted # not a comment\"", "\"quoted # not a comment\"", "quoted # not a comment"},
      {"key = 'single' trailing", "'single' trailing", "single"},
      {"key = \"unclosed", "\"unclosed", "\"unclosed"},
      {"key = text # comment", "text # comment", "text"},
      {"key = text#no space", "text#no space", "text#no space"},
      {"key = #starts", "#starts", "#starts"},
      {"key = a = b", "a = b", "a = b"},
      {"key =", "", ""},
      {"  # key = commented out", std::nullopt, std::nullopt},
      {"#key = commented out", std::nullopt, std::nullopt},
      {"key plain", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[s]\n  [[sub]]\n    ") + c.line + "\n";
    EXPECT_EQ(parse_nested_config(text, ConfigValues::as_written).find("s", "sub", "key"), c.as_written) << c.line;
    EXPECT_EQ(parse_nested_config(text, ConfigValues::unquoted).find("s", "sub", "key"), c.unquoted) << c.line;
    const std::string line = c.line;
    const std::size_t equals = line.find('=');
    if (c.unquoted) EXPECT_EQ(unquote_config_value(line.substr(equals + 1)), *c.unquoted) << c.line;
  }
}

// Which headers open what; key "k" is set to "v" after each header line.
TEST(NestedConfigTest, HeaderRules) {
  struct Case {
    const char* header;
    const char* section;                       // where k lands, or nullptr when nowhere
    std::optional<std::string_view> subsection;
  } cases[] = {
      {"[[ TCP Transport ]]", "top", "TCP Transport"},
      {"[[sub]] # comment", "top", "sub"},
      {"  [ other ]  ", "other", std::nullopt},
      {"[other] # comment", "other", std::nullopt},
      {"[[sub]] trailing", "top", std::nullopt},  // malformed: skipped, k stays in [top]
      {"[[sub]", "top", std::nullopt},            // malformed: skipped
      {"[other", "top", std::nullopt},            // malformed: skipped
  };
  for (const auto& c : cases) {
    const std::string text = std::string("[top]\n") + c.header + "\nk = v\n";
    const NestedConfig config = parse_nested_config(text, ConfigValues::as_written);
    EXPECT_EQ(config.find(c.section, c.subsection, "k"), "v") << c.header;
  }
  // Before any section, subsections and keys are ignored.
  const NestedConfig orphan = parse_nested_config("k = v\n[[sub]]\nk = v\n[top]\n", ConfigValues::as_written);
  ASSERT_EQ(orphan.sections.size(), 1u);
  EXPECT_TRUE(orphan.sections[0].values.empty());
  EXPECT_TRUE(orphan.sections[0].subsections.empty());
}

TEST(NestedConfigTest, RepeatsKeepFileOrderAndTheLastValueWins) {
  const NestedConfig config = parse_nested_config(
      "[interfaces]\n[[A]]\nk = 1\nk = 2\n[[A]]\nj = 3\n[interfaces]\n[[A]]\nk = 4\n", ConfigValues::as_written);
  ASSERT_EQ(config.sections.size(), 2u);
  EXPECT_EQ(config.sections[0].subsections.size(), 2u);
  EXPECT_EQ(config.find("interfaces", "A", "k"), "4");
  EXPECT_EQ(config.find("interfaces", "A", "j"), "3");
}

}  // namespace
}  // namespace murelin
