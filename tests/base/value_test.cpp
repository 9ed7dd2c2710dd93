#include "base/value.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(MapTest, KeepsFirstInsertionOrderAndReassignsInPlace) {
  Map m;
  m["b"] = 1;
  m["a"] = 2;
  m["b"] = 3;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.find("b")->as_int(), 3);
  EXPECT_TRUE(m.erase("b"));
  EXPECT_FALSE(m.contains("b"));
}

TEST(ValueTest, NestedValuesCompareByContent) {
  Value a = Map{{"list", List{1, "x", nullptr, Bytes{1, 2}}}, {"f", 1.5}};
  Value b = Map{{"list", List{1, "x", nullptr, Bytes{1, 2}}}, {"f", 1.5}};
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a.get("list")->is_list());
  EXPECT_EQ(Value(1).get("x"), nullptr);
}

}  // namespace
}  // namespace murelin
