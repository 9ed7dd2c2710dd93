// Export blocks and import counting.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "pages/export_import.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "store/bookmark_file.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/json.h"
#include "support/private_network.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;

// Checks the export handlers and the pasted-JSON import by calling the handlers directly on the
// test database. The export tests put rows in by SQL, then read back the JSON or the bookmark
// file; the import tests post text and cut the one-line message out of the returned HTML.
// insert_pages numbers its rows from 0, so on an empty table page N stands at position N of the
// export, which the batch checks rely on. Only the last test fetches pages.
void insert_pages(int count) {
  db::PooledConnection db = db::get_db();
  db::Transaction transaction(*db);
  for (int i = 0; i < count; ++i) {
    db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'body', '')",
                "https://site.test/" + std::to_string(i), "page " + std::to_string(i));
  }
  transaction.commit();
}

std::int64_t page_count() { return db::get_db()->query_int("SELECT COUNT(*) FROM pages").value_or(0); }

// An empty batch leaves the parameter out of the query altogether, so exported("") tests the
// default block and not an empty value.
List exported(const std::string& batch) {
  FormFields query;
  if (!batch.empty()) query.append("batch", batch);
  return parse_json(handle_export(query).body).as_list();
}

using ExportTest = DatabaseTest;

TEST_F(ExportTest, EmptyIndexIsAnEmptyArrayOfferedAsDownload) {
  Response response = handle_export({});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(response.body, "[]");
  EXPECT_EQ(response.headers.get("Content-Disposition"), "attachment; filename=murelin-export.json");
}

TEST_F(ExportTest, EntriesHoldUrlTitleAndNoteWithNullsForMissingValues) {
  db::get_db()->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://a.test/x', NULL, 'b', 'caf\xC3\xA9')");
  db::get_db()->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://a.test/y', 'Y', 'b', NULL)");
  EXPECT_EQ(handle_export({}).body,
            "[\n  {\n    \"url\": \"https://a.test/x\",\n    \"title\": null,\n    \"note\": \"caf\\u00e9\"\n  },\n"
            "  {\n    \"url\": \"https://a.test/y\",\n    \"title\": \"Y\",\n    \"note\": null\n  }\n]");
}

TEST_F(ExportTest, BatchesAreBlocksOfTenThousandInIdOrder) {
  // Five rows more than one block: batch 0 takes pages 0 to 9999 and batch 1 the five that are
  // left, starting at 10000.
  insert_pages(MAX_EXPORT + 5);
  const List first = exported("");
  ASSERT_EQ(first.size(), static_cast<std::size_t>(MAX_EXPORT));
  EXPECT_EQ(first.front().get("url")->as_text(), "https://site.test/0");
  EXPECT_EQ(first.back().get("url")->as_text(), "https://site.test/9999");
  const List second = exported("1");
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second.front().get("url")->as_text(), "https://site.test/10000");

  struct Case {
    const char* batch;
    std::size_t size;
  };
  // Spaces around the number are ignored, and a negative batch gives the first block.
  // 922337203685477 times 10000 still just fits a signed 64-bit offset; the longer numbers do not
  // fit 64 bits at all, yet must neither throw nor wrap: the positive one is past the end, the
  // negative one is the first block.
  for (const Case& c : {Case{"0", 10000}, Case{" 1 ", 5}, Case{"2", 0}, Case{"-3", 10000}, Case{"922337203685477", 0},
                        Case{"99999999999999999999999", 0}, Case{"-99999999999999999999999", 10000}}) {
    EXPECT_EQ(exported(c.batch).size(), c.size) << c.batch;
  }
}

TEST_F(ExportTest, BookmarkFileHoldsEveryPageWithTagsAndNotesOldestFirst) {
  insert_pages(3);
  {
    db::PooledConnection db = db::get_db();
    db->execute("UPDATE pages SET note = 'why <1>', last_modified = '2026-05-06T07:08:09' WHERE url = 'https://site.test/1'");
    // The tags are given out of order and come back sorted, "a&z" before "b", both in the file's
    // text and when it is read again.
    _set_page_tags(*db->query_int("SELECT id FROM pages WHERE url = 'https://site.test/1'"), "b, a&z", *db);
    db->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://a.test/n', NULL, 'b', NULL)");
  }
  const Response response = handle_export_bookmarks();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(response.headers.get("Content-Disposition"), "attachment; filename=murelin-bookmarks.html");
  EXPECT_NE(response.body.find("TAGS=\"a&amp;z,b\">page 1</A>\n    <DD>why &lt;1&gt;\n"), std::string::npos);
  // Reading the file back shows that the escaping is undone: the note is "why <1>" again. The page
  // without a title, inserted last, comes back with its URL as title and its null note as an empty
  // one.
  const std::vector<db::BookmarkEntry> read = db::read_bookmark_file(response.body);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].url, "https://site.test/0");
  EXPECT_EQ(read[1].tags, (std::vector<std::string>{"a&z", "b"}));
  EXPECT_EQ(read[1].note, "why <1>");
  EXPECT_TRUE(read[1].add_date);
  EXPECT_EQ(read[3].title, "https://a.test/n");
  EXPECT_EQ(read[3].note, "");
}

TEST_F(ExportTest, BatchThatIsNotAWholeNumberFailsTheRequest) {
  // Unlike a whole number that is too large, text that is no whole number raises ValueError out of
  // the handler; a sign without digits counts as such text.
  for (const char* batch : {"x", "1.5", "+", "1e3"}) {
    EXPECT_THROW(handle_export({{"batch", {batch}}}), ValueError) << batch;
  }
}

using ImportTest = DatabaseTest;

// Returns the text between "</form><p>" (10 characters, hence the offset) and the next "</p>", so
// the result page must carry its message right after the form. Empty data leaves the field out of
// the form, which must be answered like blank data.
std::string import_message(const std::string& data) {
  FormFields body;
  if (!data.empty()) body.append("data", data);
  const std::string html = handle_import_submit(body).body;
  const std::size_t start = html.find("</form><p>") + 10;
  return html.substr(start, html.find("</p>", start) - start);
}

// Repeats one entry as a JSON array, with a comma before each entry but the first: two copies of
// {} give [{},{}].
std::string entries(int count, const std::string& entry) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + entry;
  return out + "]";
}

TEST_F(ImportTest, RefusedInputsSaveNothing) {
  struct Case {
    std::string data;
    const char* message;
  };
  const Case cases[] = {
      {"", "Paste JSON data."},
      {" \n\t ", "Paste JSON data."},
      {"[{\"url\": ", "Invalid JSON."},
      {"{\"url\": \"https://a.test\"}", "Expected a JSON array."},
      {"\"https://a.test\"", "Expected a JSON array."},
      {entries(101, "{\"url\": \"https://a.test\"}"), "Too many entries. Maximum is 100."},
  };
  for (const Case& c : cases) EXPECT_EQ(import_message(c.data), c.message) << c.data;
  // Checked once after the loop, so it covers all the cases together. The 101 entries matter most
  // here: one over the limit refuses the whole list instead of importing the first 100.
  EXPECT_EQ(page_count(), 0);
}

TEST_F(ImportTest, HundredEntriesAreAcceptedAndBlankUrlsCountNowhere) {
  // Exactly the limit, so the list is accepted. An entry with a blank or missing URL is neither a
  // page nor an error, which also keeps this test from fetching anything.
  EXPECT_EQ(import_message(entries(100, "{\"url\": \"  \", \"note\": \"n\"}")), "Imported 0 pages. 0 errors.");
  EXPECT_EQ(import_message("[{\"note\": \"no url\"}, {\"url\": \"\"}, {}]"), "Imported 0 pages. 0 errors.");
}

TEST_F(ImportTest, FormCarriesTheCsrfFieldFirstAndThePlaceholder) {
  const std::string html = handle_import_form().body;
  EXPECT_NE(html.find("<form method=\"post\" action=\"/import\"><input type=\"hidden\" name=\"_csrf\""), std::string::npos);
  EXPECT_NE(html.find("placeholder='[{\"url\": \"...\", \"note\": \"...\"}]'"), std::string::npos);
  EXPECT_NE(html.find("<p></p><a href=\"/pages\">back</a>"), std::string::npos);
}

// Fetches real pages, so it runs inside the test's own network namespace.
TEST_F(ImportTest, CountsImportedPagesAndErrors) {
  // Must come before the server starts, because a socket belongs to the network namespace it was
  // opened in.
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server({{"/one", "<html><head><title>One</title></head><body><p>first page</p></body></html>"},
                              {"/two", "<html><head><title>Two</title></head><body><p>second page</p></body></html>"}});
  const std::string one = server.url("/one"), two = server.url("/two");

  // An already saved page keeps its id and tags and takes the imported note.
  db::get_db()->execute("INSERT INTO pages (url, title, body, note) VALUES (?, 'old', 'old', 'old note')", db::clean_url(one));
  // The row above is the first in an empty table, so its id is 1; the queries below use that
  // number too.
  _set_page_tags(1, "kept");

  const std::string data = "[{\"url\": \"" + one + "\", \"note\": \"  imported note \"}, "
                           "{\"url\": \"" + two + "\", \"title\": \"ignored title\"}, "
                           "{\"note\": \"skipped\"}, {\"url\": \" \"}, "
                           "\"bare text\", 42, null, {\"url\": \"" + two + "\", \"note\": null}, {\"url\": [\"" + one + "\"]}, "
                           "{\"url\": \"" + server.url("/missing") + "\"}, {\"url\": \"https://127.0.0.1/private\"}]";
  // Of the eleven entries, the first two are imported and the two without a usable URL count
  // nowhere. The seven errors are the text, the number, the null, the entry with a null note, the
  // URL given as a list, the missing page and the private address.
  EXPECT_EQ(import_message(data), "Imported 2 pages. 7 errors.");

  db::PooledConnection db = db::get_db();
  EXPECT_EQ(db->query_text("SELECT note FROM pages WHERE id = 1"), "imported note");
  // The fetched title replaces the old one, while the note comes from the import with its outer
  // spaces trimmed.
  EXPECT_EQ(db->query_text("SELECT title FROM pages WHERE id = 1"), "One");
  EXPECT_EQ(_get_page_tags(1, *db), std::vector<std::string>{"kept"});
  EXPECT_EQ(db->query_text("SELECT title FROM pages WHERE url = ?", db::clean_url(two)), "Two");
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM pages"), 2);
}

}  // namespace
}  // namespace murelin::handlers
