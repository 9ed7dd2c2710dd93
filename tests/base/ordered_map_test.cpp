#include "base/ordered_map.h"

#include <gtest/gtest.h>

#include "base/form_fields.h"

namespace murelin {
namespace {

TEST(OrderedMapTest, TextMapKeepsOrderAndFallsBack) {
  StringMap headers{{"B", "1"}, {"A", "2"}, {"B", "3"}};  // a repeated key keeps its first place
  std::vector<std::pair<std::string, std::string>> entries(headers.begin(), headers.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{"B", "3"}, {"A", "2"}}));
  headers.set("A", "4");
  EXPECT_EQ(headers.get("A", ""), "4");
  EXPECT_EQ(headers.get("C", "none"), "none");
  EXPECT_EQ(headers.get("C"), "");
  EXPECT_EQ(headers, (StringMap{{"B", "3"}, {"A", "4"}}));
  EXPECT_NE(headers, (StringMap{{"A", "4"}, {"B", "3"}}));  // order is part of equality
}

TEST(FormFieldsTest, CollectsValuesPerNameInOrder) {
  FormFields fields{{"a", {"1"}}, {"empty", {}}, {"b", {"x"}}, {"a", {"2", "3"}}};
  EXPECT_EQ(fields.size(), 2u);  // a name without values is left out
  EXPECT_FALSE(fields.contains("empty"));
  EXPECT_EQ(fields.all("a"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(fields.first("a"), "1");
  EXPECT_EQ(fields.first("missing", "fallback"), "fallback");
  EXPECT_TRUE(fields.all("missing").empty());
  fields.append("c", "y");
  EXPECT_EQ(std::prev(fields.end())->first, "c");
  EXPECT_EQ(fields, (FormFields{{"a", {"1", "2", "3"}}, {"b", {"x"}}, {"c", {"y"}}}));
}

}  // namespace
}  // namespace murelin
