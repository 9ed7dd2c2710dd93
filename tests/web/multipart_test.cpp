/*
 * Checks the multipart parser on literal bodies, without a server. One test reads the boundary out
 * of a Content-Type value; the others hand parse_multipart a body with the fixed boundary "B" and
 * look at the parts it returns, or expect a MultipartError. The part() helper writes well-formed
 * parts, and the malformed bodies are mostly spelled out by hand so that each departs from the
 * format at a chosen point.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace murelin::gateway {
namespace {

TEST(MultipartBoundary, ReadsPlainAndQuotedBoundariesAndRefusesBadOnes) {
  // Parameter names match in any letter case and the first boundary wins. A boundary may have 70
  // characters but not 71, and may not be empty or end in a space.
  struct {
    std::string content_type;
    std::optional<std::string> boundary;  // nullopt: refused
  } cases[] = {
      {"multipart/form-data; boundary=----WebKitFormBoundaryX3b", "----WebKitFormBoundaryX3b"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=xyz; boundary=second", "xyz"},
      {"multipart/form-data; boundary=\"q\\\"\"", std::nullopt},  // '"' is no boundary character
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"ends \"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/form-data; boundary", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.boundary) {
      EXPECT_EQ(multipart_boundary(c.content_type), *c.boundary) << c.content_type;
    } else {
      EXPECT_THROW(multipart_boundary(c.content_type), MultipartError) << c.content_type;
    }
  }
  EXPECT_TRUE(is_multipart_form(" MULTIPART/form-data ; boundary=x"));
  // The media type has to match whole, so one extra letter is enough to fail.
  EXPECT_FALSE(is_multipart_form("multipart/form-datax"));
  EXPECT_FALSE(is_multipart_form(""));
}

// Writes the delimiter line, the headers, a blank line and the data. Each header line in extra
// must bring its own CRLF. The closing "--B--" is left to the caller, so that parts can be chained
// or left unclosed.
std::string part(const std::string& disposition, const std::string& data, const std::string& extra = "") {
  return "--B\r\nContent-Disposition: " + disposition + "\r\n" + extra + "\r\n" + data + "\r\n";
}

TEST(MultipartParse, ReadsFieldsAndFiles) {
  // Text before the first delimiter and after the closing one is ignored. The second part's data
  // holds "-B" and "--C" at line starts, which resemble the delimiter but must stay in the data.
  const std::string body = "preamble\r\n" + part("form-data; name=\"_csrf\"", "tok") +
                           part("form-data; name=\"file\"; filename=\"my \\\"list\\\".html\"", "<a>\r\n-B</a>\r\n--C",
                                "Content-Type: text/html\r\n") +
                           part("FORM-DATA; name=empty; filename=\"\"", "") + "--B--\r\nepilogue";
  const std::vector<MultipartPart> parts = parse_multipart(body, "B");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "_csrf");
  // A part without a filename parameter has no filename at all, while the third part below has one
  // that is empty. That difference tells a plain field from a file input left blank.
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[0].data, "tok");
  EXPECT_EQ(parts[1].name, "file");
  // The backslashes that escape the quotes in the header are removed.
  EXPECT_EQ(parts[1].filename, "my \"list\".html");
  EXPECT_EQ(parts[1].content_type, "text/html");
  EXPECT_EQ(parts[1].data, "<a>\r\n-B</a>\r\n--C");
  EXPECT_EQ(parts[2].name, "empty");
  EXPECT_EQ(parts[2].filename, "");
  EXPECT_EQ(parts[2].data, "");

  // A body made of the closing delimiter alone is valid and has no parts.
  EXPECT_TRUE(parse_multipart("--B--", "B").empty());
  // Transport padding after a delimiter is allowed.
  EXPECT_EQ(parse_multipart("--B \t\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--", "B")[0].data, "x");
}

TEST(MultipartParse, RefusesMalformedBodiesAndBodiesOverLimits) {
  const std::string ok_part = part("form-data; name=\"a\"", "x");
  // The reason is printed when a case fails to throw, since the bodies are hard to tell apart by
  // eye.
  struct {
    const char* why;
    std::string body;
  } cases[] = {
      {"no delimiter", "just text"},
      {"delimiter in the middle of a line", "text--B\r\n"},
      {"no closing delimiter", ok_part},
      {"closing delimiter missing after data", "--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx"},
      {"bare LF after delimiter", "--B\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--"},
      {"headers never end", "--B\r\nContent-Disposition: form-data; name=a\r\n"},
      {"bare LF in a header", "--B\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nx\r\n--B--"},
      {"folded header", "--B\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n--B--"},
      {"header without colon", "--B\r\nContent-Disposition form-data\r\n\r\nx\r\n--B--"},
      {"no disposition", "--B\r\nContent-Type: text/plain\r\n\r\nx\r\n--B--"},
      {"not form-data", "--B\r\nContent-Disposition: attachment; name=a\r\n\r\nx\r\n--B--"},
      {"no name", "--B\r\nContent-Disposition: form-data; filename=a\r\n\r\nx\r\n--B--"},
      {"two dispositions",
       "--B\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\nx\r\n--B--"},
      {"unterminated quote", "--B\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--B--"},
      {"junk after parameter", "--B\r\nContent-Disposition: form-data; name=\"a\"junk\r\n\r\nx\r\n--B--"},
      {"text after delimiter", "--Bjunk\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--"},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_multipart(c.body, "B"), MultipartError) << c.why;

  // Each limit is tried on its own, with the other two satisfied, so that the refusal can be
  // traced to it.
  MultipartLimits limits;
  limits.max_parts = 2;
  limits.max_part_bytes = 4;
  limits.max_header_bytes = 64;
  // The limits are inclusive: two parts pass and three do not, and below, four bytes of data pass
  // and five do not.
  EXPECT_EQ(parse_multipart(ok_part + ok_part + "--B--", "B", limits).size(), 2u);
  EXPECT_THROW(parse_multipart(ok_part + ok_part + ok_part + "--B--", "B", limits), MultipartError);
  EXPECT_NO_THROW(parse_multipart(part("form-data; name=a", "1234") + "--B--", "B", limits));
  EXPECT_THROW(parse_multipart(part("form-data; name=a", "12345") + "--B--", "B", limits), MultipartError);
  // The extra header is 72 characters long by itself, over the 64 allowed, while the data is a
  // single byte.
  EXPECT_THROW(parse_multipart(part("form-data; name=a", "x", "X-Long: " + std::string(64, 'y') + "\r\n") + "--B--",
                               "B", limits),
               MultipartError);
}

}  // namespace
}  // namespace murelin::gateway
