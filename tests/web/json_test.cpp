/*
 * Checks that the JSON writer gives an exact, pure ASCII layout and that the reader accepts that
 * layout back while refusing malformed or very deeply nested text.
 */
#include "web/json.h"

#include <gtest/gtest.h>

namespace murelin {
namespace {

TEST(JsonWriterTest, IndentsAndEscapesEverythingOutsidePrintableAscii) {
  // The last value ends in a four-byte character, written as the surrogate pair d83d de00, and a
  // stray FF, written as fffd.
  Value doc = Map{{"title", "caf\xC3\xA9"},
                  {"list", List{1, true, nullptr, 2.5}},
                  {"empty", List{}},
                  {"obj", Map{}},
                  {"odd", "q\"\\/\b\f\n\r\t\x01\x7F\xF0\x9F\x98\x80\xFF"}};
  EXPECT_EQ(to_json(doc),
            "{\n"
            "  \"title\": \"caf\\u00e9\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    true,\n"
            "    null,\n"
            "    2.5\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"odd\": \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f\\ud83d\\ude00\\ufffd\"\n"
            "}");
  EXPECT_EQ(to_json(Value(1.0)), "1.0");
  EXPECT_EQ(to_json(List{}), "[]");
}

TEST(JsonReaderTest, KeepsMemberOrderAndRefusesBadInput) {
  // The repeated "z" keeps its first position but takes the later value, 2.
  Value v = parse_json(R"({"z": 1, "a": [true, null, "x\u00e9"], "big": 18446744073709551615, "z": 2})");
  std::vector<std::string> keys;
  for (const auto& [k, member] : v.as_map()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "big"}));
  EXPECT_EQ(v.get("z")->as_int(), 2);
  EXPECT_EQ(v.get("a")->as_list()[2].as_text(), "x\xC3\xA9");
  // 2^64 - 1 does not fit a signed 64-bit integer, so it is read as a float.
  EXPECT_TRUE(v.get("big")->is_float());
  EXPECT_EQ(parse_json(to_json(v)), v);

  for (std::string bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\xFF\"", "nul"}) {
    EXPECT_THROW(parse_json(bad), JsonError) << bad;
  }
  EXPECT_THROW(parse_json(std::string(100000, '[')), JsonError);
  // A hundred levels are still accepted.
  EXPECT_NO_THROW(parse_json(std::string(100, '[') + std::string(100, ']')));
}

}  // namespace
}  // namespace murelin
