// The site-list API: refusal without sharing, the full list and the delta, the site objects and
// the size limit.
#include <gtest/gtest.h>

#include <string>

#include "pages/handlers.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/json.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;

// The rows go straight into the pages table, so these tests exercise only what the list handler
// reads and writes. The note is the same for every saved page and comes back in the expected
// sites.
class SharingApiTest : public DatabaseTest {
 protected:
  // Saves a page and returns its id; a null last_modified is stored when it is nullopt.
  std::int64_t save(const std::string& url, std::optional<std::string> title, std::optional<std::string> last_modified,
                    const std::string& tags = "") {
    auto conn = db::get_db();
    conn->execute("INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, 'text', 'a note', ?)", url,
                  title, last_modified);
    // Read from the connection that did the insert, because SQLite keeps the last row id per
    // connection.
    std::int64_t id = conn->last_insert_rowid();
    if (!tags.empty()) _set_page_tags(id, tags, *conn);
    return id;
  }
  Value answer(const FormFields& query) { return parse_json(handle_api_sites(query).body); }
};

// Handles both lists of an answer: the members of sites are maps with a url, those of all_urls are
// plain text. The key must be present, since a missing one comes back as a null pointer.
std::vector<std::string> urls_of(const Value& answer, const char* key = "sites") {
  std::vector<std::string> urls;
  for (const Value& item : answer.get(key)->as_list()) urls.push_back(item.is_map() ? item.get("url")->as_text() : item.as_text());
  return urls;
}

TEST_F(SharingApiTest, RefusesWhenSharingIsOff) {
  save("https://a.example/", "A", "2026-01-01T00:00:00");
  // The empty text stands for a setting that was never stored, so the first round runs without a
  // row. "yes" shows that not every filled value switches sharing on.
  for (const char* setting : {"", "0", "yes"}) {
    if (*setting) db::set_setting("sharing_enabled", setting);
    Response response = handle_api_sites({});
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.content_type, "application/json");
    // The refusal carries the header too, so a script from another origin can read the error.
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(parse_json(response.body), Value(Map{{"error", "sharing disabled"}}));
  }
}

TEST_F(SharingApiTest, FullListDescribesEverySiteNewestFirst) {
  db::set_setting("sharing_enabled", "1");
  db::set_setting("site_name", "Ana's — links");
  // Without pages both lists are still there, only empty.
  const Value empty = answer({});
  EXPECT_EQ(empty, Value(Map{{"name", "Ana's — links"}, {"sites", List{}}, {"all_urls", List{}}}));

  // The second page has no date and is still expected first. SQLite sorts nulls last in descending
  // order, so sorting by date would fail here.
  save("https://a.example/", "A", "2026-01-01T00:00:00", "zeta, Alpha");
  save("https://b.example/", std::nullopt, std::nullopt);
  Response response = handle_api_sites({});
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "*");
  // Non-ASCII text is written as escapes.
  EXPECT_NE(response.body.find("Ana's \\u2014 links"), std::string::npos);
  const Value full = parse_json(response.body);
  // A missing title stays null, but a missing date becomes empty text.
  const Value expected_b = Map{{"url", "https://b.example/"}, {"title", nullptr}, {"note", "a note"},
                               {"tags", List{}}, {"last_modified", ""}};
  const Value expected_a = Map{{"url", "https://a.example/"}, {"title", "A"}, {"note", "a note"},
                               {"tags", List{"alpha", "zeta"}}, {"last_modified", "2026-01-01T00:00:00"}};
  EXPECT_EQ(*full.get("sites"), Value(List{expected_b, expected_a}));
  // The order of all_urls is left open, so it is sorted before comparing.
  auto all = urls_of(full, "all_urls");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
  // Keys in their order.
  EXPECT_LT(response.body.find("\"name\""), response.body.find("\"sites\""));
  EXPECT_LT(response.body.find("\"sites\""), response.body.find("\"all_urls\""));
}

// A page under a name of this machine or its network (kept from an earlier import, or saved by
// hand) never leaves the machine in the site list, in full or as a delta.
TEST_F(SharingApiTest, LocalNamesAreNeverListed) {
  db::set_setting("sharing_enabled", "1");
  save("https://a.example/", "A", "2026-01-01T00:00:00");
  for (const char* url : {"http://localhost/name-on-loopback", "http://printer.localhost/", "http://10.1.2.3/",
                          "http://192.168.1.1/router", "http://[::1]:8080/", "http://127.0.0.1:8080/x"}) {
    // These are dated after the public page, so in the delta below the date cannot be what keeps
    // them out.
    save(url, "local", "2026-01-02T00:00:00");
  }
  const Value full = answer({});
  EXPECT_EQ(urls_of(full), std::vector<std::string>{"https://a.example/"});
  EXPECT_EQ(urls_of(full, "all_urls"), std::vector<std::string>{"https://a.example/"});
  EXPECT_EQ(urls_of(answer({{"since", {"2025-12-31T00:00:00"}}})), std::vector<std::string>{"https://a.example/"});
}

TEST_F(SharingApiTest, DeltaListsOnlyLaterPagesAndNoUrlList) {
  db::set_setting("sharing_enabled", "1");
  save("https://old.example/", "old", "2026-01-01T10:00:00");
  save("https://same.example/", "same", "2026-01-02T10:00:00");
  save("https://new.example/", "new", "2026-01-03T10:00:00");
  save("https://null.example/", "null", std::nullopt);

  // The blanks around the time are trimmed. The comparison is strict, so the page with exactly
  // this time is left out, and so is the one without a date.
  const Value delta = answer({{"since", {" 2026-01-02T10:00:00 "}}});
  EXPECT_EQ(urls_of(delta), std::vector<std::string>{"https://new.example/"});
  // The key has to be absent, not empty: a subscriber takes an empty list to mean that every
  // stored entry is gone.
  EXPECT_EQ(delta.get("all_urls"), nullptr);
  // Blanks only: the full answer.
  const Value full = answer({{"since", {"   "}}});
  EXPECT_EQ(urls_of(full).size(), 4u);
  EXPECT_NE(full.get("all_urls"), nullptr);
  // Any other text is still compared as text.
  EXPECT_EQ(urls_of(answer({{"since", {"2026-01-02"}}})).size(), 2u);
}

TEST_F(SharingApiTest, ListsAtMostTheNewestFiveThousand) {
  db::set_setting("sharing_enabled", "1");
  {
    auto conn = db::get_db();
    // One transaction for all the rows, as SQLite would otherwise commit each insert by itself.
    db::Transaction transaction(*conn);
    // One row more than the limit: with 5001 rows the newest comes first and row 1 is the one that
    // drops out.
    for (int i = 1; i <= MAX_API_SITES + 1; ++i) {
      conn->execute("INSERT INTO pages (url, title, last_modified) VALUES (?, 't', '2026-01-01T00:00:00')",
                    "https://p.example/" + std::to_string(i));
    }
    transaction.commit();
  }
  const Value full = answer({});
  const auto sites = urls_of(full);
  ASSERT_EQ(sites.size(), static_cast<std::size_t>(MAX_API_SITES));
  EXPECT_EQ(sites.front(), "https://p.example/5001");
  EXPECT_EQ(sites.back(), "https://p.example/2");
  EXPECT_EQ(full.get("all_urls")->as_list().size(), static_cast<std::size_t>(MAX_API_SITES));
}

}  // namespace
}  // namespace murelin::handlers
