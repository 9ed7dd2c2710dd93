// index_url end to end: pages from the scripted server in the test's network namespace.
#include "library/index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/errors.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/readable_copy_store.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "support/test_network.h"
#include "tiny_pdf.h"

namespace murelin::db {
namespace {

using murelin::testing::TestNetwork;

// The default id of 0 stands for "no such row", which the tests use to tell a missing page from a
// stored one.
struct StoredPage {
  std::int64_t id = 0;
  std::string title, body, note, summary, reticulum_dest, last_modified;
  std::vector<std::pair<std::string, std::string>> links;
};

// Looks the page up by its exact URL, so callers must pass the canonical form and not the spelling
// they indexed. An unknown URL gives a default StoredPage with id 0. Links come in the order of
// their ids, which lets a test compare the whole list at once.
StoredPage stored(const std::string& url) {
  PooledConnection db = get_db();
  Statement select = db->prepare(
      "SELECT id, title, body, note, summary, reticulum_dest, last_modified FROM pages WHERE url = ?");
  select.bind(1, url);
  StoredPage page;
  if (!select.step()) return page;
  // The fields are filled by position, so the columns of the SELECT must keep the declaration
  // order of StoredPage: column 5 is reticulum_dest, column 6 last_modified. Two swapped text
  // columns would still compile and end up in each other's field.
  page = {select.column_int(0), select.column_text(1), select.column_text(2), select.column_text(3),
          select.column_text(4), select.column_text(5), select.column_text(6), {}};
  Statement links = db->prepare("SELECT url, label FROM links WHERE page_id = ? ORDER BY id");
  links.bind(1, page.id);
  while (links.step()) page.links.emplace_back(links.column_text(0), links.column_text(1));
  return page;
}

// Joins a test database with the scripted server. index_url runs inside network_->run, while the
// assertions read the database outside it through get_db.
class IndexEndToEnd : public murelin::testing::TestNetworkSuite<murelin::testing::DatabaseTest> {
 protected:
  // The title leaves the callback through the captured variable. An exception from index_url has
  // to come out of run with its type intact, because failure_of reads its text and one test
  // expects a ValueError.
  static std::string index(const std::string& url, const std::string& note = "", const std::string& dest = "") {
    std::string title;
    network_->run([&] { title = index_url(url, note, dest); });
    return title;
  }
  // The failure text of indexing url, or "stored".
  static std::string failure_of(const std::string& url) {
    // A page that is indexed against expectation yields "stored", which differs from the expected
    // failure texts, so the comparison in the test fails instead of passing unnoticed.
    try {
      index(url);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "stored";
  }
  // /versioned answers an article in the given version from now on; "fail" makes it a 500.
  static void set_version(const std::string& version) {
    if (version == "fail") {
      network_->server().serve("/versioned", {500, "text/html; charset=utf-8", "<title>Server error</title>", {}});
      return;
    }
    // The version appears in the title, the description, the text and the link paths, so each
    // stored field shows which fetch it came from. The description "The article in version 1" has
    // 24 characters, enough to pass the length a summary needs.
    network_->server().serve(
        "/versioned", {200, "text/html; charset=utf-8",
                       "<title>Article " + version + "</title><meta name=\"description\" content=\"The article in version " +
                           version + "\"><p>Text of version " + version + "</p><a href=\"/v" + version +
                           "/first\">first</a><a href=\"/v" + version + "/second\">second</a>",
                       {}});
  }
};

TEST_F(IndexEndToEnd, StoresCanonicalPageAndRefreshesInPlace) {
  set_setting("semantic_search", "0");
  set_version("1");
  const std::string dest = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(index("http://Shop.test/versioned/", "why I saved it", dest), "Article 1");
  StoredPage first = stored("https://shop.test/versioned");
  ASSERT_NE(first.id, 0);
  // The body is the title, the paragraph and the link labels joined by single spaces; the
  // description goes to the summary and not into this text.
  EXPECT_EQ(first.body, "Article 1 Text of version 1 first second");
  EXPECT_EQ(first.note, "why I saved it");
  EXPECT_EQ(first.summary, "The article in version 1");
  EXPECT_EQ(first.reticulum_dest, dest);
  // The length is compared and not the value: a text such as 2024-01-01 00:00:00 has 19
  // characters.
  EXPECT_EQ(first.last_modified.size(), 19u);
  EXPECT_EQ(first.links, (std::vector<std::pair<std::string, std::string>>{
                             {"https://shop.test/v1/first", "first"}, {"https://shop.test/v1/second", "second"}}));
  // Tags are attached between the two saves. They survive only if the second save keeps the page's
  // id, so they show that the row is updated in place.
  handlers::_set_page_tags(first.id, "keep, me");

  set_version("2");
  EXPECT_EQ(index("https://shop.test/versioned"), "Article 2");
  StoredPage second = stored("https://shop.test/versioned");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.note, "why I saved it");  // an empty note keeps the stored one
  // Unlike the note, an empty destination replaces the stored one.
  EXPECT_EQ(second.reticulum_dest, "");
  EXPECT_EQ(second.links.front().first, "https://shop.test/v2/first");
  // Two links and not four: the links of the first version are replaced, not added to.
  EXPECT_EQ(second.links.size(), 2u);
  EXPECT_EQ(handlers::_get_page_tags(first.id), (std::vector<std::string>{"keep", "me"}));
  // The search index must still lead to the same row after the refresh, as its rowid is the page's
  // id.
  EXPECT_EQ(get_db()->query_int("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'version'"), first.id);

  set_version("fail");
  // The text of the error is checked for the status code, which EXPECT_THROW alone could not do.
  try {
    index("https://shop.test/versioned", "lost note");
    ADD_FAILURE() << "a failing fetch must fail index_url";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("500"), std::string::npos) << error.what();
  }
  // The failed fetch must leave the row as the second save wrote it, links included.
  StoredPage after = stored("https://shop.test/versioned");
  EXPECT_EQ(after.title, second.title);
  EXPECT_EQ(after.last_modified, second.last_modified);
  EXPECT_EQ(after.links, second.links);
  EXPECT_THROW(index("https://localhost/"), ValueError);
  // One row in total: the two spellings of the URL share it, and neither the 500 nor the refused
  // localhost URL added another.
  EXPECT_EQ(get_db()->query_int("SELECT count(*) FROM pages"), 1);
}

// Every save keeps the page's readable copy, a save again replaces it, and a save without text to
// read leaves none; a PDF document's copy is its text in paragraphs.
TEST_F(IndexEndToEnd, KeepsTheReadableCopyOfEverySave) {
  set_setting("semantic_search", "0");
  // value() throws if the page itself is not stored, so a result of nullopt means that the page
  // exists but has no copy.
  const auto copy_of = [](const std::string& url) {
    PooledConnection db = get_db();
    return find_readable_copy(*db, find_page_id_by_url(*db, url).value());
  };
  const std::string link = "\" rel=\"noreferrer noopener\">";
  set_version("1");
  index("https://shop.test/versioned");
  EXPECT_EQ(copy_of("https://shop.test/versioned"), "<p>Text of version 1</p><a href=\"https://shop.test/v1/first" +
                                                        link + "first</a><a href=\"https://shop.test/v1/second" +
                                                        link + "second</a>");
  set_version("2");
  index("https://shop.test/versioned");
  EXPECT_THAT(copy_of("https://shop.test/versioned").value_or(""), ::testing::StartsWith("<p>Text of version 2</p>"));
  // A title and a script hold no text to read. The page is still saved, but the copy of version 2
  // must go.
  network_->server().serve("/versioned", {200, "text/html; charset=utf-8", "<title>Quiet now</title><script>x</script>", {}});
  index("https://shop.test/versioned");
  EXPECT_EQ(copy_of("https://shop.test/versioned"), std::nullopt);

  const std::string report = "https://shop.test" + network_->serve("copy-report", 200, "application/pdf",
                                                                   murelin::testing::tiny_pdf("R", {"Kites fly."}));
  index(report);
  EXPECT_EQ(copy_of(report), "<p>Kites fly.</p>");
  // Two pages are stored by now, but only the PDF document still has a copy.
  EXPECT_EQ(get_db()->query_int("SELECT count(*) FROM readable_copies"), 1);
}

// Covers both sides of the boundary: /desc/20 leaves the summary empty, while 21 characters are
// kept whole.
TEST_F(IndexEndToEnd, SummaryNeedsMoreThanTwentyCharacters) {
  set_setting("semantic_search", "0");
  index("https://shop.test/desc/20");
  index("https://shop.test/desc/21");
  EXPECT_EQ(stored("https://shop.test/desc/20").summary, "");
  EXPECT_EQ(stored("https://shop.test/desc/21").summary, std::string(21, 'd'));
}

TEST_F(IndexEndToEnd, FailingEmbeddingStepStillStoresThePage) {
  // semantic_search is absent, so it counts as on; without a model the embedding step fails.
  EXPECT_EQ(index("https://shop.test/page"), "The Shop");
  // The join succeeds only if both the page and its entry in the search index were written despite
  // the failing step.
  EXPECT_EQ(get_db()->query_text("SELECT pages.url FROM pages JOIN pages_fts ON pages.id = pages_fts.rowid "
                                 "WHERE pages_fts MATCH 'welcome'"),
            "https://shop.test/page");
}

// A PDF document is stored with the title of its metadata and its text, searchable like a
// page's; other binary responses and unreadable documents fail with a clear text and store nothing.
TEST_F(IndexEndToEnd, PdfDocumentsAreReadAndOtherBinaryResponsesRefused) {
  set_setting("semantic_search", "0");
  // The document holds two lines, and the body expected below joins them with one space.
  const std::string pdf = murelin::testing::tiny_pdf("Solar Mesh Report", {"Kites over the harbour", "and a second line"});
  const std::string report = "https://shop.test" + network_->serve("report", 200, "application/pdf", pdf);
  EXPECT_EQ(index(report), "Solar Mesh Report");
  StoredPage stored_report = stored(report);
  EXPECT_EQ(stored_report.title, "Solar Mesh Report");
  EXPECT_EQ(stored_report.body, "Kites over the harbour and a second line");
  EXPECT_EQ(stored_report.summary, "");
  EXPECT_TRUE(stored_report.links.empty());
  EXPECT_EQ(get_db()->query_int("SELECT rowid FROM pages_fts WHERE pages_fts MATCH 'harbour'"), stored_report.id);

  // Served as an octet stream, the PDF signature decides; without a Title the URL is the title.
  const std::string untitled = "https://shop.test" + network_->serve(
      "untitled", 200, "application/octet-stream", murelin::testing::tiny_pdf("", {"Untitled pages"}));
  // The title falls back to the URL, so index returns the very string it was given.
  EXPECT_EQ(index(untitled), untitled);
  EXPECT_EQ(stored(untitled).body, "Untitled pages");

  // Markup keeps being read as a page whatever text type it comes as, or with none.
  for (const char* type : {"application/xhtml+xml", "text/plain; charset=utf-8", ""}) {
    // The three rounds use the same name and share one URL, so they save one page three times; the
    // count at the end relies on this.
    EXPECT_EQ(index("https://shop.test" + network_->serve("markup", 200, type, "<title>Kites</title><p>k</p>")),
              "Kites") << type;
  }

  // The second case also shows how the type is reported: "Application/Octet-Stream; x=1" loses its
  // parameter and its capitals. The last two are announced as PDF, so they get as far as the
  // reader and fail there, one cut off before its third object and one with only filler after the
  // signature.
  const std::pair<std::string, std::string> refused[] = {
      {network_->serve("image", 200, "image/png", "\x89PNG\r\n\x1a\n"), "Unsupported content type: image/png"},
      {network_->serve("blob", 200, "Application/Octet-Stream; x=1", "PK\x03\x04"),
       "Unsupported content type: application/octet-stream"},
      {network_->serve("truncated", 200, "application/pdf", pdf.substr(0, pdf.find("3 0 obj"))),
       "Unreadable PDF document"},
      {network_->serve("garbage", 200, "application/pdf", "%PDF-1.4\n" + std::string(500, '\xff')),
       "Unreadable PDF document"},
  };
  // Each refusal is checked twice: by its exact text, and by an id of 0, which means that no row
  // was left behind.
  for (const auto& [path, message] : refused) {
    EXPECT_EQ(failure_of("https://shop.test" + path), message) << path;
    EXPECT_EQ(stored("https://shop.test" + path).id, 0) << path;
  }
  // The report, the untitled document and the one markup page make three; the four refused
  // responses add nothing.
  EXPECT_EQ(get_db()->query_int("SELECT count(*) FROM pages"), 3);
}

}  // namespace
}  // namespace murelin::db
