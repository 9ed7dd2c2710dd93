// Link health: the check started from POST /links/check and run by the link check runner against
// the test page server, each result as recorded and shown (status page, page list filter), a
// check cut short by a kill and resumed, and one check at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/data_dirs.h"
#include "library/link_check_runner.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/link_health_store.h"
#include "store/tag_store.h"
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
using testing::PAGE_HOST;
using testing::Reply;

// Resolves only the page server's address (as itself); every other name does not resolve.
db::Resolver page_host_only() {
  // The port is ignored and the name is compared as text. The empty list stands for a name that
  // does not resolve: nowhere.invalid gets it and ends as "Cannot resolve hostname". The answer
  // comes from this lambda alone, so no DNS server is asked.
  return [](const std::string& host, int) {
    return host == PAGE_HOST ? std::vector<std::string>{host} : std::vector<std::string>{};
  };
}

// A port of PAGE_HOST on which nothing listens.
int closed_port() {
  // The address is zeroed, so its port is 0 and bind lets the kernel choose a free one.
  // getsockname then reads the choice, and the close leaves the port without a listener, so that a
  // connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, PAGE_HOST, &address.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // getsockname takes the size of the buffer through this variable and writes the address's real
  // length back, so it must be set before the call.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The helpers read and write the database directly. The waiting ones only poll, so the caller must
// keep a link check runner alive while it waits.
class LinksTest : public DatabaseTest {
 protected:
  // Inserts the row without fetching anything, so the server's request count holds only what the
  // check itself asks for. The word "saved" in the body is what library_state searches for.
  static std::int64_t add_page(const std::string& url, const std::string& title) {
    db::PooledConnection db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'saved text', 'why')", url, title);
    // The row id belongs to the connection that made the insert, so it is read from the same one
    // before that goes back to the pool.
    return db->last_insert_rowid();
  }
  // No row gives -1, which no count(*) can equal, so a failed query cannot pass for an empty
  // table.
  static std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }
  static std::string text(const std::string& sql, std::int64_t id) {
    return db::get_db()->query_text(sql, id).value_or("<none>");
  }
  // Everything a check must leave alone, as one text.
  static std::string library_state() {
    // Joins the page columns with the number of links, tags and search matches, so that one
    // comparison before and after a check catches both a changed value and a lost or added row.
    return db::get_db()
        ->query_text(
            "SELECT (SELECT group_concat(id || url || title || body || note || last_modified || summary || "
            "reticulum_dest, '|') FROM pages) || (SELECT count(*) FROM links) || (SELECT count(*) FROM page_tags) "
            "|| (SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'saved')")
        .value_or("");
  }
  // Waits until the newest check has ended (at most a minute).
  static db::LinkCheckProgress wait_for_end() {
    // A steady clock keeps the limit at a minute even if the system time is set while the test
    // runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::optional<db::LinkCheckProgress> progress;
      {
        // The inner block gives the connection back before the sleep, so the poll does not hold
        // one while the runner works.
        db::PooledConnection db = db::get_db();
        progress = db::latest_link_check_progress(*db);
      }
      // A check counts as ended once its finished text is filled. After the deadline the last
      // progress is returned as it stands and the caller's expectations judge it; with no check
      // recorded at all, value() throws.
      if ((progress && !progress->finished.empty()) || std::chrono::steady_clock::now() > deadline) {
        return progress.value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Counts list items by their bare opening tag, so one with attributes would be missed. Each
  // search starts one character past the last hit, or it would find the same tag for ever.
  static int items(const std::string& body) {
    int n = 0;
    for (auto at = body.find("<li>"); at != std::string::npos; at = body.find("<li>", at + 1)) ++n;
    return n;
  }
  static std::string page(const std::string& title) { return "<title>" + title + "</title><p>text</p>"; }
};

TEST_F(LinksTest, EachResultIsRecordedShownAndNothingElseChanges) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server({{"/ok", page("Ok")}, {"/new", page("New home")}});
  // The target is a path only, while the result is expected to hold the full address, so the
  // redirect has to be resolved against the page's own URL.
  server.serve("/old", Reply{301, "text/html", "", {{"Location", "/new"}}});
  server.serve("/removed", Reply{410, "text/html", page("Gone"), {}});
  server.serve("/blocked", Reply{403, "text/html", page("Forbidden"), {}});
  server.serve("/broken", Reply{500, "text/html", page("Oops"), {}});
  const std::int64_t ok = add_page(server.url("/ok"), "Fine");
  // The angle brackets are there for the status page, which must show them escaped.
  const std::int64_t moved = add_page(server.url("/old"), "Moved <away>");
  const std::int64_t missing = add_page(server.url("/missing"), "Missing");
  const std::int64_t removed = add_page(server.url("/removed"), "Removed");
  // This page and the refused one never reach the server. The other six of the eight ask it once
  // each, and the moved page's second request for its new home makes seven.
  const std::int64_t unresolved = add_page("https://nowhere.invalid/page", "Nowhere");
  const std::int64_t refused =
      add_page("https://" + std::string(PAGE_HOST) + ":" + std::to_string(closed_port()) + "/page", "Refused");
  const std::int64_t blocked = add_page(server.url("/blocked"), "Blocked");
  const std::int64_t broken = add_page(server.url("/broken"), "Broken");
  {
    db::PooledConnection db = db::get_db();
    // One page gets a tag and a link so that the counts in library_state have something to lose.
    _set_page_tags(missing, "keep", *db);
    db->execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://x.test/', 'x')", missing);
  }
  // Taken after the last page, tag and link are in place, since anything added later would look
  // like a change made by the check.
  const std::string before = library_state();

  _set_request_token("tok");
  EXPECT_THAT(handle_links_status().body, HasSubstr("No link check has run yet."));
  // The submit only records the check and redirects; no page is asked for until the runner below
  // exists.
  const Response started = handle_links_check_submit();
  EXPECT_EQ(started.status, 302);
  EXPECT_EQ(started.headers.get("Location"), "/links/status");
  {
    db::LinkCheckRunner runner(db::LINK_CHECK_WORKERS, page_host_only());
    const db::LinkCheckProgress progress = wait_for_end();
    EXPECT_EQ(progress.total, 8);
    EXPECT_EQ(progress.checked, 8);
  }

  // Four different causes lead to "gone": a 404, a 410, a name that does not resolve and a refused
  // connection. A 403 is "blocked" and a 500 is "failed", so an answer of refusal or error does
  // not count as a lost page. Only the moved page has a final URL.
  struct Expected {
    std::int64_t id;
    const char* state;
    std::string final_url, detail;
  } expected[] = {
      {ok, "ok", "", ""},
      {moved, "moved", server.url("/new"), ""},
      {missing, "gone", "", "HTTP error 404"},
      {removed, "gone", "", "HTTP error 410"},
      {unresolved, "gone", "", "Cannot resolve hostname: nowhere.invalid"},
      {refused, "gone", "", "Fetch failed: Couldn't connect to server"},
      {blocked, "blocked", "", "Site blocks automated access: 403"},
      {broken, "failed", "", "HTTP error 500"},
  };
  for (const Expected& e : expected) {
    // The three columns are compared as one text, for instance "gone||HTTP error 404", so a
    // mismatch prints the whole result.
    EXPECT_EQ(text("SELECT state || '|' || final_url || '|' || detail FROM link_health WHERE page_id = ?", e.id),
              std::string(e.state) + "|" + e.final_url + "|" + e.detail)
        << e.id;
    // The value differs from run to run, so only its length is pinned.
    EXPECT_EQ(text("SELECT length(checked) FROM link_health WHERE page_id = ?", e.id), "19");
  }
  EXPECT_EQ(library_state(), before) << "a check changes nothing but its results";
  // Each page was requested once (the moved one with its new home).
  EXPECT_EQ(server.requests().size(), 7u);

  const std::string status = handle_links_status().body;
  // The five results add up to the total: 1 + 1 + 4 + 1 + 1 = 8.
  EXPECT_THAT(status, HasSubstr("<p>8 of 8 pages checked: 1 ok, 1 moved, 4 gone, 1 blocked, 1 failed.</p>"
                                "<p class=\"success\">The check ended "));
  EXPECT_THAT(status, Not(HasSubstr("refresh")));
  EXPECT_THAT(status, HasSubstr("<form method=\"post\" action=\"/links/check\"><input type=\"hidden\" "
                                "name=\"_csrf\" value=\"tok\"><button type=\"submit\">check all links</button>"));
  const std::string id = std::to_string(moved);
  EXPECT_THAT(status, HasSubstr("<h2>moved (1)</h2><ul><li>Moved &lt;away&gt; <small>(<a href=\"" + server.url("/old") +
                                "\" rel=\"noreferrer noopener\">" + server.url("/old") + "</a>)</small> now at <a href=\"" +
                                server.url("/new") + "\" rel=\"noreferrer noopener\">" + server.url("/new") +
                                "</a> <small>checked "));
  EXPECT_THAT(status, HasSubstr("<a href=\"/read?id=" + id + "\">read</a> <a href=\"/edit/" + id + "\">edit</a></li>"));
  EXPECT_THAT(status, HasSubstr("<h2>gone (4)</h2>"));
  EXPECT_THAT(status, HasSubstr("Missing <small>(<a href=\"" + server.url("/missing") +
                                "\" rel=\"noreferrer noopener\">" + server.url("/missing") +
                                "</a>)</small> \u2014 HTTP error 404 <small>checked "));
  // Pages that are ok appear in the summary's count but are not listed. The blocked page is
  // likewise counted without a section of its own.
  EXPECT_THAT(status, Not(HasSubstr("Fine")));
  EXPECT_THAT(status, Not(HasSubstr("<h2>blocked")));

  // The page list shows one result's pages, with what was found.
  const std::string gone = handle_pages({{"health", {"gone"}}}).body;
  EXPECT_THAT(gone, HasSubstr("<h1>indexed pages: gone (4)</h1>"));
  EXPECT_EQ(items(gone), 4);
  EXPECT_THAT(gone, HasSubstr("> Missing</label>"));
  EXPECT_THAT(gone, Not(HasSubstr("> Fine</label>")));
  const std::string moved_list = handle_pages({{"health", {"moved"}}}).body;
  EXPECT_EQ(items(moved_list), 1);
  EXPECT_THAT(moved_list, HasSubstr(", now at <a href=\"" + server.url("/new") + "\""));
  // An unknown result name does not filter: all eight pages are listed instead of none.
  EXPECT_EQ(items(handle_pages({{"health", {"bogus"}}}).body), 8);
  EXPECT_THAT(handle_pages({}).body, HasSubstr("<a href=\"/export/backup.db\">download a backup</a>"));

  // A result goes with its page.
  handle_delete(missing);
  // Eight results less the deleted page's one leaves seven, and the gone list drops from four to
  // three.
  EXPECT_EQ(count("SELECT count(*) FROM link_health"), 7);
  EXPECT_THAT(handle_pages({{"health", {"gone"}}}).body, HasSubstr("<h1>indexed pages: gone (3)</h1>"));
}

// No runner is started here, so the first check stays open for as long as the test needs it.
TEST_F(LinksTest, OneCheckAtATimeBehindTheToken) {
  add_page("https://a.test/", "A");
  _set_request_token("tok");
  ASSERT_EQ(handle_links_check_submit().status, 302);
  // A second start while a check is open gives the same redirect as the first and adds no row;
  // only the count below tells the two apart.
  ASSERT_EQ(handle_links_check_submit().status, 302);
  EXPECT_EQ(count("SELECT count(*) FROM link_checks"), 1);
  const std::string status = handle_links_status().body;
  EXPECT_THAT(status, HasSubstr("<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_THAT(status, HasSubstr("<p>0 of 1 page checked: 0 ok, 0 moved, 0 gone, 0 blocked, 0 failed.</p>"));
  EXPECT_THAT(status, HasSubstr("is running; this page refreshes itself."));
  // The start button is absent while a check runs, unlike on the page of an ended one.
  EXPECT_THAT(status, Not(HasSubstr("check all links")));

  Request request;
  request.method = "POST";
  request.path = "/links/check";
  // The cookie alone is refused with 403. The request passes once the body carries the same token,
  // because both have to be there.
  request.cookies.set("_csrf", "tok");
  EXPECT_EQ(dispatch_page_request(request).status, 403);
  request.body.append("_csrf", "tok");
  // The token is accepted, yet the check opened above still runs, so the number of checks stays at
  // one.
  EXPECT_EQ(dispatch_page_request(request).status, 302);
  EXPECT_EQ(count("SELECT count(*) FROM link_checks"), 1);

  // Pages saved after a check started are not part of it; with the first one ended, the next
  // check starts.
  db::get_db()->execute("UPDATE link_checks SET finished = 'x'");
  add_page("https://b.test/", "B");
  // The same request now opens a second check, since the first is marked as finished.
  EXPECT_EQ(dispatch_page_request(request).status, 302);
  EXPECT_EQ(count("SELECT count(*) FROM link_checks"), 2);
  db::PooledConnection db = db::get_db();
  EXPECT_EQ(db::count_pages_to_check(*db, 2), 2);
}

TEST_F(LinksTest, AnEmptyLibraryCheckEndsAtOnce) {
  // An empty library is not refused: the start redirects as usual and records a check with a total
  // of zero.
  ASSERT_EQ(handle_links_check_submit().status, 302);
  db::LinkCheckRunner runner(1, page_host_only());
  const db::LinkCheckProgress progress = wait_for_end();
  EXPECT_EQ(progress.total, 0);
  EXPECT_EQ(progress.checked, 0);
}

// Nothing resolves: a machine without a network, as the link check sees it.
db::Resolver nothing_resolves() {
  // Unlike page_host_only, this also turns down the page server's own address, so a server that is
  // up still looks unreachable.
  return [](const std::string&, int) { return std::vector<std::string>{}; };
}

// Waits until the newest check has ended or stopped with the network down (at most a minute).
db::LinkCheckProgress wait_for_end_or_stop() {
  // A stopped check keeps its finished text empty, so wait_for_end would sit out the whole minute
  // on it. This one returns as soon as either text is filled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (true) {
    std::optional<db::LinkCheckProgress> progress;
    {
      db::PooledConnection db = db::get_db();
      progress = db::latest_link_check_progress(*db);
    }
    if ((progress && (!progress->finished.empty() || !progress->network_down.empty())) ||
        std::chrono::steady_clock::now() > deadline) {
      return progress.value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST_F(LinksTest, AnOfflineCheckStopsRecordsNothingAndGoesOnWhenStartedAgain) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  constexpr int PAGES = 30;
  std::map<std::string, std::string> pages;
  for (int i = 0; i < PAGES; ++i) pages["/p" + std::to_string(i)] = page("Page");
  testing::PageServer server(pages);
  // The pages are all served, so only the resolver decides whether a check succeeds, and swapping
  // it stands for the network coming back.
  for (int i = 0; i < PAGES; ++i) add_page(server.url("/p" + std::to_string(i)), "Page " + std::to_string(i));
  _set_request_token("tok");
  ASSERT_EQ(handle_links_check_submit().status, 302);
  {
    db::LinkCheckRunner runner(db::LINK_CHECK_WORKERS, nothing_resolves());
    const db::LinkCheckProgress progress = wait_for_end_or_stop();
    // Stopped is a state between running and ended: finished is still empty while network_down
    // holds a time.
    EXPECT_EQ(progress.finished, "");
    EXPECT_EQ(progress.network_down.size(), 19u) << "the time it stopped";
    // A stopped check is not picked up again by the runner's next looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  EXPECT_EQ(count("SELECT count(*) FROM link_health"), 0) << "no page is called gone for a network that is down";
  // The row stays open, which is what lets the next start go on with this check instead of
  // creating another.
  EXPECT_EQ(count("SELECT count(*) FROM link_checks WHERE finished IS NULL"), 1);
  const std::string status = handle_links_status().body;
  EXPECT_THAT(status, HasSubstr("<p>0 of 30 pages checked: 0 ok, 0 moved, 0 gone, 0 blocked, 0 failed.</p>"
                                "<p class=\"error\">The network seems down: the check stopped "));
  EXPECT_THAT(status, Not(HasSubstr("refresh")));
  EXPECT_THAT(status, HasSubstr("name=\"_csrf\" value=\"tok\"><button type=\"submit\">go on with the check</button>"));

  // Started again with the network back, the same check goes on and ends.
  ASSERT_EQ(handle_links_check_submit().status, 302);
  // Read before a new runner exists, so it is the start itself that takes the check out of its
  // stopped state.
  EXPECT_THAT(handle_links_status().body, HasSubstr("is running; this page refreshes itself."));
  {
    db::LinkCheckRunner runner(db::LINK_CHECK_WORKERS, page_host_only());
    const db::LinkCheckProgress progress = wait_for_end();
    // Nothing was recorded while the network was down, so all 30 pages are checked now and none is
    // skipped as done.
    EXPECT_EQ(progress.checked, PAGES);
    EXPECT_EQ(progress.by_state[static_cast<std::size_t>(db::LinkState::Ok)], PAGES);
    EXPECT_EQ(progress.network_down, "");
  }
  EXPECT_EQ(count("SELECT count(*) FROM link_checks"), 1);
  EXPECT_THAT(handle_links_status().body, HasSubstr("<p class=\"success\">The check ended "));
}

TEST_F(LinksTest, ARunWithoutAnyAnswerStopsHoweverFewItsPagesAndADeadNameBesideAnswersIsGone) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server(std::map<std::string, std::string>{{"/p", page("Page")}});
  // The suffixes below only change the path, giving /page2 and /page3, so the silent pages are
  // distinct URLs on one dead host.
  const std::string answers = server.url("/p"), silent = "https://nowhere.invalid/page";
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool stops;
    // A stopped case records nothing, even for pages already tried. In the third case the dead
    // name comes first and is still recorded once the other page answers: two results, one of them
    // gone.
    std::int64_t recorded, gone;
  } cases[] = {
      {"one silent page", {silent}, true, 0, 0},
      {"three silent pages", {silent, silent + "2", silent + "3"}, true, 0, 0},
      {"a dead name before an answer", {silent, answers}, false, 2, 1},
      {"dead names after an answer", {answers, silent, silent + "2"}, false, 3, 2},
  };
  for (const Case& c : cases) {
    {
      // Both tables must be emptied between cases. The first two cases leave a stopped check open,
      // and the next start would go on with that one instead of opening its own.
      db::PooledConnection db = db::get_db();
      db->execute("DELETE FROM pages");
      db->execute("DELETE FROM link_checks");
    }
    for (const std::string& url : c.urls) add_page(url, "P");
    ASSERT_EQ(handle_links_check_submit().status, 302);
    // One worker means one page in hand at a time. The runner ends with each turn of the loop, so
    // none is alive while the next case clears the tables.
    db::LinkCheckRunner runner(1, page_host_only());
    const db::LinkCheckProgress progress = wait_for_end_or_stop();
    // Each case ends in exactly one way: network_down is filled when the check stops, finished
    // when it does not.
    EXPECT_EQ(progress.network_down.empty(), !c.stops) << c.name;
    EXPECT_EQ(progress.finished.empty(), c.stops) << c.name;
    EXPECT_EQ(progress.checked, c.recorded) << c.name;
    EXPECT_EQ(progress.by_state[static_cast<std::size_t>(db::LinkState::Gone)], c.gone) << c.name;
  }
}

// A kill leaves the results written so far; the next runner checks only the pages without one.
TEST_F(LinksTest, ACheckCutShortByAKillGoesOnWhereItStopped) {
#if defined(MURELIN_TSAN_BUILD)
  GTEST_SKIP() << "the killed runner is a forked copy of this process, whose threads ThreadSanitizer refuses";
#endif
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  testing::PageServer server({{"/1", page("One")}, {"/2", page("Two")}, {"/3", page("Three")}});
  // Until the kill, /slow answers nothing for as long as the server lives.
  server.route("/slow", [](testing::Exchange& exchange) { exchange.pause(120000); });
  add_page(server.url("/1"), "One");
  // This page keeps a check in hand until the kill, while the three quick ones get their results.
  const std::int64_t slow = add_page(server.url("/slow"), "Slow");
  add_page(server.url("/2"), "Two");
  add_page(server.url("/3"), "Three");
  ASSERT_EQ(handle_links_check_submit().status, 302);

  // SQLite connections must not be carried across a fork, so the pool is emptied first and parent
  // and child each open their own.
  db::clear_pool();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not leave this block, or it would go on running the tests as a second copy of
  // the parent.
  if (child == 0) {
    try {
      db::LinkCheckRunner runner(db::LINK_CHECK_WORKERS, page_host_only());
      while (true) ::pause();
    } catch (...) {
    }
    // Ends the child without running exit handlers or static destructors, which belong to the
    // state copied from the parent.
    std::_Exit(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The child's progress is seen through the database they share. Three results are all that can
  // come, since the slow page gets no answer.
  while (count("SELECT count(*) FROM link_health") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_EQ(count("SELECT count(*) FROM link_health"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM link_health WHERE page_id = " + std::to_string(slow)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM link_checks WHERE finished IS NULL"), 1);
  // Three quick pages and the slow one, which was requested but had no result when the child died.
  EXPECT_EQ(server.requests().size(), 4u);

  // Replaces the hanging reply before the next runner starts, or the resumed check would wait on
  // it again.
  server.serve("/slow", Reply{200, "text/html", page("Slow at last"), {}});
  {
    db::LinkCheckRunner runner(db::LINK_CHECK_WORKERS, page_host_only());
    const db::LinkCheckProgress progress = wait_for_end();
    // Three results from before the kill and one new one.
    EXPECT_EQ(progress.checked, 4);
    EXPECT_EQ(progress.by_state[static_cast<std::size_t>(db::LinkState::Ok)], 4);
  }
  // Only the page in hand at the kill was requested again.
  const std::vector<std::string> requests = server.requests();
  // Four requests before the kill and one after it. Asserted, because back() needs a list that is
  // not empty.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests.back(), HasSubstr("/slow"));
  // A runner started again finds nothing to do.
  { db::LinkCheckRunner again(db::LINK_CHECK_WORKERS, page_host_only()); }
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace murelin::handlers
