/*
 * Tests the reading view of a stored page, from the splitting of its text into paragraphs to the
 * finished response. The paragraph test calls reading_paragraphs directly. The others insert rows
 * by SQL where they need them, then send a GET for /read through dispatch_page_request, so
 * routing, escaping and headers are checked together. They cover a page with every part filled,
 * one with almost none, one with a readable copy, and ids that lead to no page.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/reading_text.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/readable_copy_store.h"
#include "store/tag_store.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds nothing to DatabaseTest; it gives these tests a suite name of their own.
class ReadTest : public murelin::testing::DatabaseTest {};

TEST(ReadingParagraphs, CutsAtLinesAndLongLinesAfterSentenceEnds) {
  const std::string sentence = std::string(90, 'a') + ". ";  // 92 bytes
  std::string long_line;
  for (int i = 0; i < 15; ++i) long_line += sentence;  // 1380 bytes with a trailing space
  const std::string unbroken(3000, 'x');
  // 300 times five bytes, 1500 in all, with spaces but no sentence end to cut at.
  const std::string words = [] {
    std::string w;
    for (int i = 0; i < 300; ++i) w += "word ";
    return w;
  }();
  struct {
    std::string text;
    std::vector<std::string> paragraphs;
  } cases[] = {
      {"", {}},
      {"  \n\r\n \t ", {}},
      {"one", {"one"}},
      {" first \n\nsecond\r\nthird\rfourth ", {"first", "second", "third", "fourth"}},
      // Cut after the first sentence end past the minimum: 6 sentences = 552 bytes.
      {long_line,
       {sentence.substr(0, 91) + " " + sentence + sentence + sentence + sentence + sentence.substr(0, 91),
        [&] {
          // The nine sentences left over stay one paragraph of 827 bytes, their last space
          // trimmed, although they too run past 552 bytes.
          std::string rest;
          for (int i = 0; i < 9; ++i) rest += sentence;
          return rest.substr(0, rest.size() - 1);
        }()}},
      // No space at all: one paragraph, however long.
      {unbroken, {unbroken}},
  };
  for (const auto& c : cases) EXPECT_THAT(reading_paragraphs(c.text), ElementsAreArray(c.paragraphs)) << c.text;

  // Without sentence ends, the first space past the maximum closes a paragraph.
  const std::vector<std::string> cut = reading_paragraphs(words);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_GE(cut[0].size(), READING_PARAGRAPH_MAX);
  // A space comes every five bytes, so the first one at or past the maximum is at most four bytes
  // beyond it.
  EXPECT_LT(cut[0].size(), READING_PARAGRAPH_MAX + 5);
  // Joining the parts gives the input back: only the space at the cut and the one at the end were
  // dropped, and no word was lost or split.
  EXPECT_EQ(cut[0] + " " + cut[1] + " ", words);
}

TEST_F(ReadTest, ReadShowsTheStoredPageEscaped) {
  std::int64_t id = 0;
  {
    auto db = db::get_db();
    db->execute(
        "INSERT INTO pages (url, title, body, note, last_modified) VALUES ('https://r.test/<a>', 'Kites & <b>', "
        "'First <script>x</script> para.\nSecond \"para\".', 'why <this>', '2026-03-04T05:06:07')");
    // The id is read before the tags are set, because a later insert on this connection could
    // change what last_insert_rowid returns.
    id = db->last_insert_rowid();
    _set_page_tags(id, "sky, a&b", *db);
  }
  Request r;
  r.method = "GET";
  r.path = "/read";
  r.query = {{"id", {std::to_string(id)}}};
  const Response page = dispatch_page_request(r);
  ASSERT_EQ(page.status, 200);
  // Each value is escaped for the place it stands in: the tag a&b is a%26b in its link and a&amp;b
  // in its label. The tags were given as "sky, a&b" but come out sorted by name, and the line
  // break in the body starts a second paragraph.
  EXPECT_THAT(page.body, HasSubstr("<h1>Kites &amp; &lt;b&gt;</h1><p><small><a href=\"https://r.test/&lt;a&gt;\" "
                                   "rel=\"noreferrer noopener\">https://r.test/&lt;a&gt;</a></small></p>"
                                   "<div class=\"note\"><em>why &lt;this&gt;</em></div><div class=\"tags\"><a "
                                   "href=\"/tags/a%26b\" class=\"tag\">[a&amp;b]</a> <a href=\"/tags/sky\" "
                                   "class=\"tag\">[sky]</a></div><p class=\"meta\">saved 2026-03-04T05:06:07</p>"
                                   "<article><p>First &lt;script&gt;x&lt;/script&gt; para.</p><p>Second "
                                   "&quot;para&quot;.</p></article><p><a href=\"/edit/" +
                                   std::to_string(id) + "\">edit</a> | <a href=\"/pages\">back</a></p>"));
  // The match above covers one stretch of the page; this makes sure that the script tag is not
  // written raw anywhere else in it.
  EXPECT_THAT(page.body, Not(HasSubstr("<script>x")));

  // A page without title or text: the URL heads it and the article says there is no text.
  {
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES ('https://bare.test/', '', '')");
    r.query = {{"id", {std::to_string(db->last_insert_rowid())}}};
  }
  const std::string bare = dispatch_page_request(r).body;
  EXPECT_THAT(bare, HasSubstr("<h1>https://bare.test/</h1>"));
  EXPECT_THAT(bare, HasSubstr("<article><p><em>No text was stored for this page.</em></p></article>"));
  // An empty note and an empty tag list leave out their whole div, not just its content.
  EXPECT_THAT(bare, Not(HasSubstr("class=\"note\"")));
  EXPECT_THAT(bare, Not(HasSubstr("class=\"tags\"")));
}

// The readable copy stands in for the paragraphs when there is one, and the view is served under
// a policy that lets nothing run, frame or load from elsewhere, with or without a copy.
TEST_F(ReadTest, ReadShowsTheReadableCopyUnderAPolicyOfItsOwn) {
  std::int64_t with_copy = 0, without_copy = 0;
  {
    auto db = db::get_db();
    db->exec("INSERT INTO pages (url, title, body) VALUES ('https://r.test/copy', 'Copy', 'flat text')");
    with_copy = db->last_insert_rowid();
    // The copy is stored as HTML that is already escaped, so the view must insert it as it is.
    // Escaping it again would turn &amp;&amp; into &amp;amp;&amp;amp;, and splitting it into
    // paragraphs would break the line inside <pre>.
    db::save_readable_copy(*db, with_copy, "<h2>Usage</h2><pre>\n<code>make &amp;&amp; make test</code></pre>");
    db->exec("INSERT INTO pages (url, title, body) VALUES ('https://r.test/flat', 'Flat', 'only text')");
    without_copy = db->last_insert_rowid();
  }
  // Starts from nothing allowed and opens only what the view needs: its inline style, images held
  // in data: URLs and forms sent to this site. The whole header is compared, so any change to the
  // policy has to be made here too.
  const std::string policy =
      "default-src 'none'; style-src 'unsafe-inline'; img-src data:; frame-ancestors 'none'; form-action 'self'; "
      "base-uri 'none'";
  Request r;
  r.method = "GET";
  r.path = "/read";
  r.query = {{"id", {std::to_string(with_copy)}}};
  const Response copy = dispatch_page_request(r);
  EXPECT_THAT(copy.body, HasSubstr("<article><h2>Usage</h2><pre>\n<code>make &amp;&amp; make test</code></pre></article>"));
  // The copy replaces the body text; the two are not shown together.
  EXPECT_THAT(copy.body, Not(HasSubstr("flat text")));
  EXPECT_EQ(copy.headers.get("Content-Security-Policy"), policy);
  // Reading width and colours come from the view's own inline style.
  EXPECT_THAT(copy.body, HasSubstr("<main class=\"reading\">"));
  EXPECT_THAT(copy.body, HasSubstr("@media (prefers-color-scheme: dark)"));

  r.query = {{"id", {std::to_string(without_copy)}}};
  const Response flat = dispatch_page_request(r);
  EXPECT_THAT(flat.body, HasSubstr("<article><p>only text</p></article>"));
  EXPECT_EQ(flat.headers.get("Content-Security-Policy"), policy);

  // Other pages keep the dispatcher's policy.
  r.path = "/pages";
  // The request is used again, so the id of the last page is cleared first.
  r.query = {};
  EXPECT_THAT(dispatch_page_request(r).headers.get("Content-Security-Policy"), HasSubstr("default-src 'self'"));
}

TEST_F(ReadTest, ReadOfAMissingOrMalformedIdIsNotFound) {
  // In turn: no id at all, no number, a number with letters after it, an id that no row has, a
  // negative one, and 20 digits, which overflow 64 bits. A malformed id must answer like an
  // unknown one, with 404 and not 400.
  for (const std::vector<std::string>& ids :
       std::vector<std::vector<std::string>>{{}, {"x"}, {"12abc"}, {"99"}, {"-1"}, {"99999999999999999999"}}) {
    Request r;
    r.method = "GET";
    r.path = "/read";
    // For the empty list the id parameter is left out altogether, rather than sent without a
    // value.
    if (!ids.empty()) r.query = {{"id", ids}};
    const Response page = dispatch_page_request(r);
    EXPECT_EQ(page.status, 404) << (ids.empty() ? "(none)" : ids[0]);
    EXPECT_THAT(page.body, HasSubstr("<h1>404</h1>"));
  }
}

}  // namespace
}  // namespace murelin::handlers
