// The fetch of missing readable copies: the reindex page's button, the background run against
// the test page server, a run cut short by a stop and resumed, and the guard on private targets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "library/copy_runner.h"
#include "pages/handlers.h"
#include "pages/readable_copies.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/readable_copy_store.h"
#include "store/settings.h"
#include "support/page_server.h"
#include "support/private_network.h"
#include "support/sanitizer.h"
#include "support/temp_home.h"
#include "web/csrf.h"

namespace murelin::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::DatabaseTest;

class ReadableCopiesTest : public DatabaseTest {
 protected:
  static std::int64_t insert_page(const std::string& url) {
    db::PooledConnection db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'title', 'saved text')", url);
    return db->last_insert_rowid();
  }
  static std::optional<std::string> copy(std::int64_t page_id) {
    db::PooledConnection db = db::get_db();
    return db::find_readable_copy(*db, page_id);
  }
  // Waits until no run is under way (at most a minute); false when one still is.
  static bool wait_for_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!settings::get(settings::READABLE_COPY_FETCH_AFTER).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  static std::string page(const std::string& heading) { return "<title>t</title><h1>" + heading + "</h1><p>text</p>"; }
  // How often the server was asked for path.
  static std::size_t asked(const testing::PageServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const std::string& line : server.requests()) n += line.ends_with(" " + path);
    return n;
  }
};

TEST_F(ReadableCopiesTest, TheButtonStartsOneRunAndThePageShowsItsProgress) {
  insert_page("https://a.test/");
  const std::int64_t b = insert_page("https://b.test/");
  {
    db::PooledConnection db = db::get_db();
    db::save_readable_copy(*db, b, "<p>b</p>");
  }
  _set_request_token("tok");
  std::string html = handle_reindex_form().body;
  EXPECT_THAT(html, HasSubstr("<h2>readable copies</h2><div class=\"copies\"><p>1 of 2 pages have a readable copy."
                              "</p><form method=\"post\" action=\"/reindex/copies\"><input type=\"hidden\" "
                              "name=\"_csrf\" value=\"tok\"><button type=\"submit\">fetch missing copies</button>"
                              "</form></div>"));
  EXPECT_THAT(html, Not(HasSubstr("Fetching the missing copies")));

  // The form's post needs the CSRF field like every other.
  Request post;
  post.method = "POST";
  post.path = "/reindex/copies";
  EXPECT_EQ(dispatch_page_request(post).status, 403);
  EXPECT_EQ(settings::get(settings::READABLE_COPY_FETCH_AFTER), "");
  post.cookies = {{"_csrf", "tok"}};
  post.body = {{"_csrf", {"tok"}}};
  const Response started = dispatch_page_request(post);
  EXPECT_EQ(started.status, 302);
  EXPECT_EQ(started.headers.get("Location"), "/reindex");
  EXPECT_EQ(settings::get(settings::READABLE_COPY_FETCH_AFTER), "0");
  EXPECT_THAT(handle_reindex_form().body, HasSubstr("<p class=\"copies-progress\">Fetching the missing copies: 1 page left.</p>"));
  // A second press while it runs starts nothing new.
  EXPECT_FALSE(db::start_copy_fetch());
  EXPECT_EQ(settings::get(settings::READABLE_COPY_FETCH_AFTER), "0");
}

// Fetches real pages, so it runs inside the test's own network namespace.
TEST_F(ReadableCopiesTest, RunFetchesOnlyMissingCopiesBehindTheGuard) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server({{"/one", page("One")}, {"/two", page("Two")}, {"/has", page("Has")}});
  const std::int64_t one = insert_page(server.url("/one"));
  const std::int64_t has = insert_page(server.url("/has"));
  const std::int64_t gone = insert_page(server.url("/gone"));
  const std::int64_t two = insert_page(server.url("/two"));
  const std::int64_t refused = insert_page("https://127.0.0.1/private");
  {
    db::PooledConnection db = db::get_db();
    db::save_readable_copy(*db, has, "<p>kept</p>");
  }
  ASSERT_TRUE(db::start_copy_fetch());
  {
    db::CopyRunner runner;
    ASSERT_TRUE(wait_for_end());
  }
  EXPECT_EQ(copy(one), "<h1>One</h1><p>text</p>");
  EXPECT_EQ(copy(two), "<h1>Two</h1><p>text</p>");
  EXPECT_EQ(copy(has), "<p>kept</p>");  // not fetched again
  EXPECT_EQ(copy(gone), std::nullopt);
  EXPECT_EQ(copy(refused), std::nullopt);
  EXPECT_EQ(asked(server, "/has"), 0u);
  EXPECT_EQ(asked(server, "/one"), 1u);
  // Only the copy is written: the saved text stays.
  EXPECT_EQ(db::get_db()->query_text("SELECT body FROM pages WHERE id = ?", one), "saved text");
  EXPECT_THAT(handle_reindex_form().body, HasSubstr("<p>3 of 5 pages have a readable copy.</p>"));
}

// A page saved again through the add form while the background fetch of its copy is under way
// keeps the new copy: the fetch, begun earlier, brings older text.
TEST_F(ReadableCopiesTest, SavingAPageAgainDuringAFetchKeepsTheNewCopy) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server(std::map<std::string, std::string>{});
  std::atomic<int> requests{0};
  std::atomic<bool> saved_again{false};
  server.route("/story", [&](testing::Exchange& exchange) {
    if (++requests == 1) {
      // The background fetch: answered with the old text once the page was saved again.
      for (int i = 0; i < 400 && !saved_again; ++i) exchange.pause(50);
      exchange.reply(testing::Reply{200, "text/html", page("Old telling"), {}});
    } else {
      exchange.reply(testing::Reply{200, "text/html", page("New telling"), {}});
    }
  });
  const std::int64_t id = insert_page(server.url("/story"));
  ASSERT_TRUE(db::start_copy_fetch());
  db::CopyRunner runner(1);
  while (requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  FormFields form;
  form.append("url", server.url("/story"));
  EXPECT_THAT(handle_add_submit(form).body, HasSubstr("Indexed: "));
  saved_again = true;
  ASSERT_TRUE(wait_for_end());
  EXPECT_EQ(copy(id), "<h1>New telling</h1><p>text</p>");
}

// A stop while a page is in hand leaves the run where its batch began; the next runner goes on
// from there and fetches none of the pages that got their copy again.
TEST_F(ReadableCopiesTest, RunCutShortByAStopGoesOnWhereItStopped) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server({{"/first", page("First")}, {"/last", page("Last")}});
  std::atomic<bool> held{false}, released{false};
  server.route("/held", [&](testing::Exchange& exchange) {
    held = true;
    while (!released && exchange.pause(20)) {
    }
    exchange.reply({200, "text/html; charset=utf-8", page("Held"), {}});
  });
  const std::int64_t first = insert_page(server.url("/first"));
  const std::int64_t held_page = insert_page(server.url("/held"));
  const std::int64_t last = insert_page(server.url("/last"));
  ASSERT_TRUE(db::start_copy_fetch());
  {
    auto runner = std::make_unique<db::CopyRunner>(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(held);
    // The stop waits for the page in hand, which is answered once the stop has begun.
    std::thread stop([&] { runner.reset(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    released = true;
    stop.join();
  }
  EXPECT_EQ(settings::get(settings::READABLE_COPY_FETCH_AFTER), "0");
  EXPECT_TRUE(copy(first));
  EXPECT_TRUE(copy(held_page));
  EXPECT_EQ(copy(last), std::nullopt);
  EXPECT_EQ(asked(server, "/last"), 0u);

  {
    db::CopyRunner again;
    ASSERT_TRUE(wait_for_end());
  }
  EXPECT_EQ(copy(last), "<h1>Last</h1><p>text</p>");
  EXPECT_EQ(asked(server, "/first"), 1u);
  EXPECT_EQ(asked(server, "/held"), 1u);

  // A run whose stored position is past some pages (a later batch) leaves those to a next run.
  {
    db::PooledConnection db = db::get_db();
    db->execute("DELETE FROM readable_copies WHERE page_id IN (?, ?)", first, last);
  }
  settings::set(settings::READABLE_COPY_FETCH_AFTER, std::to_string(held_page));
  {
    db::CopyRunner resumed;
    ASSERT_TRUE(wait_for_end());
  }
  EXPECT_EQ(copy(first), std::nullopt);
  EXPECT_TRUE(copy(last));
}

}  // namespace
}  // namespace murelin::handlers
