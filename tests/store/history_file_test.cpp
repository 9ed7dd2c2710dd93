// Browser history files: both browsers' layouts read from uploaded bytes (a WAL-mode copy too),
// the files refused with a message naming what was expected, the addresses always left out,
// merging by canonical URL, and the filters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/history_file.h"
#include "store/history_pages.h"
#include "store/sqlite.h"
#include "support/history_fixtures.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using ::testing::HasSubstr;
using testing::Browser;
using testing::HistoryFixtureRow;
using testing::make_history_file;

// The times are Unix seconds, which the fixture writer turns into each browser's own format. The
// first two rows are the same page in canonical form, yet the reader has to return all three:
// merging is a later step.
std::vector<HistoryFixtureRow> sample_rows() {
  return {{"https://www.example.org/a?utm_source=x", "Page A", 3, 1700000000},
          {"http://example.org/a/", "", 2, 1700001000},
          {"https://example.org/b", "Page B", 1, 1600000000}};
}

TEST(HistoryFileTest, ReadsBothBrowsersLayouts) {
  for (Browser browser : {Browser::firefox, Browser::chromium}) {
    SCOPED_TRACE(browser == Browser::firefox ? "firefox" : "chromium");
    const HistoryFile file = read_history_file(make_history_file(browser, sample_rows()));
    EXPECT_EQ(file.browser, browser == Browser::firefox ? "Firefox" : "Chromium");
    ASSERT_EQ(file.rows.size(), 3u);
    EXPECT_EQ(file.rows[0].url, "https://www.example.org/a?utm_source=x");
    EXPECT_EQ(file.rows[0].title, "Page A");
    EXPECT_EQ(file.rows[0].visits, 3);
    EXPECT_EQ(file.rows[0].last_visit, 1700000000);  // both epochs and units turned into Unix seconds
    EXPECT_EQ(file.rows[2].last_visit, 1600000000);
  }
}

TEST(HistoryFileTest, AWalModeCopyIsReadAsItIsWithoutItsWal) {
  // The extra row is written to the write-ahead log alone and not to the main file, whose bytes
  // are all that an upload contains.
  testing::HistoryFixtureOptions options;
  options.wal = true;
  options.only_in_wal = {{"https://only-in-wal.example.net/", "Not in the copy", 5, 1700000000}};
  for (Browser browser : {Browser::firefox, Browser::chromium}) {
    const std::string bytes = make_history_file(browser, sample_rows(), options);
    // Byte 18 of an SQLite header is the write version, where 2 means WAL mode and 1 the older
    // journal. Checking it here keeps the test from passing on an ordinary file.
    ASSERT_EQ(bytes[18], 2) << "the fixture should be in WAL mode";
    const HistoryFile file = read_history_file(bytes);
    ASSERT_EQ(file.rows.size(), 3u);
    // The missing log is no error: the rows in the main file are read, and the one kept in the log
    // is simply absent.
    for (const HistoryRow& row : file.rows) EXPECT_EQ(row.url.find("only-in-wal"), std::string::npos);
  }
}

TEST(HistoryFileTest, BadFilesNameWhatWasExpected) {
  const std::string good = make_history_file(Browser::chromium, sample_rows());
  std::string scrambled = good;
  // Starts after the 100-byte SQLite header, so the file still looks like a database and the
  // damage has to be found in its pages. XOR with a nonzero value changes each byte it touches.
  for (std::size_t i = 100; i < scrambled.size(); i += 7) scrambled[i] = static_cast<char>(scrambled[i] ^ 0x5A);
  struct {
    const char* name;
    std::string bytes;
    // Text that the message must contain for this case, besides the two file names checked for all
    // of them.
    const char* says;
  } cases[] = {
      {"not sqlite", "hello, world", "not an SQLite database"},
      {"header only", good.substr(0, 60), "damaged or truncated"},
      {"cut short", good.substr(0, good.size() / 2), "damaged or truncated"},
      {"cut at a page", good.substr(0, 4096), "damaged or truncated"},
      {"scrambled pages", scrambled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      read_history_file(c.bytes);
      ADD_FAILURE() << "read";
    } catch (const HistoryFileError& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(c.says));
      // Whatever went wrong, the message names the history files of both browsers, since a broken
      // file does not tell which browser it came from.
      EXPECT_THAT(failure.what(), HasSubstr("places.sqlite"));
      EXPECT_THAT(failure.what(), HasSubstr("History"));
    }
  }
  // An empty history is still a history.
  EXPECT_TRUE(read_history_file(make_history_file(Browser::firefox, {})).rows.empty());
}

TEST(HistoryFileTest, AnSqliteFileOfAnotherKindIsRefused) {
  // A database with one of a history's tables but not the other, and one of another program.
  for (const char* schema : {"CREATE TABLE urls (url TEXT, title TEXT, visit_count INTEGER, last_visit_time INTEGER);",
                             "CREATE TABLE moz_places (url TEXT); CREATE TABLE notes (body TEXT);"}) {
    SCOPED_TRACE(schema);
    const std::filesystem::path directory = testing::make_temp_dir();
    const std::string path = (directory / "other.db").string();
    {
      // The connection lives in its own block, so it is closed and the tables are on disk before
      // the bytes are read back.
      Connection db(path);
      db.exec(schema);
    }
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory can go before the read, because read_history_file works on the bytes and not
    // on a path.
    std::filesystem::remove_all(directory);
    try {
      read_history_file(bytes);
      ADD_FAILURE() << "read";
    } catch (const HistoryFileError& failure) {
      // The file is a sound database, so the message must differ from the one for damaged files.
      EXPECT_THAT(failure.what(), HasSubstr("not a browser history"));
      EXPECT_THAT(failure.what(), HasSubstr("places.sqlite"));
    }
  }
}

TEST(HistoryPagesTest, AddressesAlwaysLeftOut) {
  struct {
    const char* url;
    const char* reason;  // nullptr: kept
  } cases[] = {
      {"https://example.org/article", nullptr},
      {"http://example.org/a?q=cats", nullptr},
      {"ftp://example.org/file", "not a web address"},
      {"file:///home/me/notes.html", "not a web address"},
      {"about:config", "not a web address"},
      {"moz-extension://abc/page.html", "not a web address"},
      {"http://localhost:8080/admin", "a local address"},
      {"http://app.localhost/", "a local address"},
      {"http://127.0.0.1/", "a local address"},
      {"http://2130706433/", "a local address"},
      {"http://192.168.1.1/setup", "a local address"},
      {"http://10.0.0.7:9000/", "a local address"},
      {"http://[::1]/", "a local address"},
      {"http://[fe80::1]/", "a local address"},
      {"http://8.8.8.8/", nullptr},
      {"https://www.google.com/search?q=cats", "a search results page"},
      {"https://www.google.co.uk/search?q=cats", "a search results page"},
      {"https://www.bing.com/search?q=cats", "a search results page"},
      {"https://duckduckgo.com/?q=cats&t=h_", "a search results page"},
      {"https://html.duckduckgo.com/html?q=cats", "a search results page"},
      {"https://search.yahoo.com/search?p=cats", "a search results page"},
      {"https://yandex.ru/search/?text=cats", "a search results page"},
      {"https://www.baidu.com/s?wd=cats", "a search results page"},
      {"https://www.ecosia.org/search?q=cats", "a search results page"},
      {"https://search.brave.com/search?q=cats", "a search results page"},
      {"https://www.google.com/maps/place/x", nullptr},
      {"https://duckduckgo.com/about", nullptr},
      {"https://blog.example.org/search-engines", nullptr},
      {"https://example.org/cb?code=abc123&state=x", "carries a sign-in secret"},
      {"https://example.org/x?access_token=abc", "carries a sign-in secret"},
      {"https://example.org/x?Token=abc", "carries a sign-in secret"},
      {"https://example.org/x?reset_password_token=abc", "carries a sign-in secret"},
      {"https://example.org/x?sid=42", "carries a sign-in secret"},
      {"https://example.org/x?session=42", "carries a sign-in secret"},
      {"https://example.org/x?auth=42", "carries a sign-in secret"},
      {"https://example.org/shop;jsessionid=ABC?item=1", "carries a sign-in secret"},
      {"https://example.org/x?token=", nullptr},  // an empty value carries nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<std::string_view> reason = always_left_out(c.url);
    if (c.reason == nullptr) {
      // The reason is read only when the check fails, which is exactly when there is one.
      EXPECT_FALSE(reason.has_value()) << *reason;
    } else {
      // Stops the test here, because the next line reads the value and must not do so when there
      // is none.
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(*reason, c.reason);
    }
  }
}

TEST(HistoryPagesTest, SameCanonicalUrlsMergeAndSitesInterleave) {
  // The first three addresses become one page once the scheme, www, the tracking parameter, the
  // trailing slash and the fragment are evened out.
  const MergedHistory merged = merge_history({
      {"https://www.example.org/a?utm_source=x", "Old title", 3, 1600000000},
      {"http://example.org/a/#top", "New title", 2, 1700000000},
      {"https://example.org/a", "", 1, 1750000000},  // newest, but no title
      {"https://example.org/b", "B", 1, 1600000000},
      {"https://other.test/c", "C", 9, 1600000000},
      {"http://localhost/", "local", 9, 1600000000},
      {"https://example.org:99999/", "bad port", 9, 1600000000},
  });
  // Counts the localhost row and the one whose port is above 65535. Rows merged into another page
  // are not counted as left out.
  EXPECT_EQ(merged.left_out, 2);
  ASSERT_EQ(merged.pages.size(), 3u);
  // The largest site first, its most visited page first, then round robin over the sites.
  EXPECT_EQ(merged.pages[0].url, "https://example.org/a");
  // Visits add up, 3 + 2 + 1, and the last visit is the newest of the three. The title comes from
  // the newest row that has one, so an empty title does not wipe out "New title".
  EXPECT_EQ(merged.pages[0].visits, 6);
  EXPECT_EQ(merged.pages[0].last_visit, 1750000000);
  EXPECT_EQ(merged.pages[0].title, "New title");
  EXPECT_EQ(merged.pages[0].site, "example.org");
  // example.org leads with two pages against one, although other.test has 9 visits and example.org
  // 7 in all, so a site's size is its number of pages. Taking turns then puts other.test's page
  // before the second one of example.org.
  EXPECT_EQ(merged.pages[1].url, "https://other.test/c");
  EXPECT_EQ(merged.pages[2].url, "https://example.org/b");

  EXPECT_EQ(decode_history_pages(encode_history_pages(merged.pages))[0].title, "New title");
  HistoryPage tabbed = merged.pages[0];
  // Tabs and line breaks separate fields and records in the encoded form, so inside a title they
  // must become spaces or the record would not decode.
  tabbed.title = "a\tb\nc";
  EXPECT_EQ(decode_history_pages(encode_history_pages({tabbed}))[0].title, "a b c");
  // A record without its numbers fails the whole decoding instead of being skipped.
  EXPECT_THROW(decode_history_pages("https://x.test/\tno numbers\n"), ValueError);
}

TEST(HistoryPagesTest, Filters) {
  // The site carries its port, and the filters below name hosts without one, so the port must not
  // stop them from matching.
  const HistoryPage page{"https://docs.example.org:8443/x", "docs.example.org:8443", "X", 3, 1700000000};
  struct {
    const char* name;
    // The values are the fewest visits, the earliest last visit and the sites to leave out. Both
    // limits are inclusive: 3 visits pass when 3 are asked, and a last visit one second too early
    // fails. A site also covers its subdomains, but only at a dot, so ample.org does not match
    // example.org.
    HistoryFilters filters;
    bool passes;
  } cases[] = {
      {"defaults", {}, true},
      {"more visits asked", {4, 0, {}}, false},
      {"exactly the visits asked", {3, 0, {}}, true},
      {"visited since before", {1, 1700000000, {}}, true},
      {"not visited since", {1, 1700000001, {}}, false},
      {"its site left out", {1, 0, {"docs.example.org"}}, false},
      {"its parent domain left out", {1, 0, {"example.org"}}, false},
      {"another site left out", {1, 0, {"ample.org", "other.test"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(passes(page, c.filters), c.passes) << c.name;
  // Users may paste a whole address: spaces, scheme, www, path and query are removed and the host
  // is put in lower case.
  EXPECT_EQ(normalise_site(" https://WWW.Example.org/path?x "), "example.org");
  // The final dot of a fully written name is dropped, while a subdomain other than www stays.
  EXPECT_EQ(normalise_site("news.example.org."), "news.example.org");
}

}  // namespace
}  // namespace murelin::db
