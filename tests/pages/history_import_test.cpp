// History import: the upload answers a preview and stores nothing but the held history; the
// filters of the preview form; the confirmation queues the chosen pages; only the uploading
// browser can confirm; bad files store nothing; and the import runner's politeness to each site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/import_runner.h"
#include "pages/handlers.h"
#include "store/db.h"
#include "store/import_store.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "support/history_fixtures.h"
#include "support/page_server.h"
#include "support/private_network.h"
#include "support/temp_home.h"
#include "web/csrf.h"

namespace murelin::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Browser;
using testing::DatabaseTest;
using testing::HistoryFixtureRow;

// Drives the browser-history import through its handlers: an uploaded file becomes a held history,
// previews filter it, and a confirmation turns it into an import job with queued entries. upload,
// upload_id and submit form that chain, the id being cut from the preview's hidden field and sent
// back with each later form. The request token stands for the browser, and a held history answers
// only to the token it was uploaded under. Only the last two tests start an ImportRunner; they
// poll its progress against a local page server, while the others stop at the queue.
constexpr std::int64_t DAY = 86400;
constexpr std::int64_t JAN_2024 = 1704067200;  // 2024-01-01T00:00:00Z

class HistoryImportTest : public DatabaseTest {
 protected:
  void SetUp() override { _set_request_token("token-of-this-browser"); }

  static Response upload(const std::string& file, const std::string& name = "History") {
    Request request;
    request.method = "POST";
    request.path = "/import/file";
    request.uploads.append("file", file);
    request.upload_names.append("file", name);
    return handle_import_file_submit(request);
  }
  // The held upload's id, read from the preview form.
  static std::string upload_id(const Response& preview) {
    const std::string marker = "name=\"upload\" value=\"";
    const std::size_t at = preview.body.find(marker);
    if (at == std::string::npos) return "";
    return preview.body.substr(at + marker.size(), 32);
  }
  // Takes the fields by value, so the id appended here does not end up in the caller's copy.
  static Response submit(const std::string& id, FormFields fields) {
    fields.append("upload", id);
    return handle_history_submit(fields);
  }
  // Gives -1 when the query yields no value, so that a missing result can never pass for an
  // expected 0.
  static std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }
  static std::vector<std::string> queued_urls() {
    std::vector<std::string> urls;
    db::PooledConnection db = db::get_db();
    db::Statement stmt = db->prepare("SELECT url FROM import_entries ORDER BY id");
    while (stmt.step()) urls.push_back(stmt.column_text(0));
    // Sorted here so that the comparison does not depend on the order in which the pages were
    // queued.
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  static std::vector<HistoryFixtureRow> rows() {
    return {
        {"https://www.news.example/today?utm_source=feed", "Today", 3, JAN_2024 + 10 * DAY},
        {"http://news.example/today/", "", 2, JAN_2024 + 20 * DAY},  // the same page
        {"https://news.example/once", "Once", 1, JAN_2024 + 30 * DAY},
        {"https://news.example/old", "Old", 5, JAN_2024 - 100 * DAY},
        {"https://blog.example/post", "Post", 2, JAN_2024 + 5 * DAY},
        {"https://docs.blog.example/guide", "Guide", 4, JAN_2024 + 5 * DAY},
        {"https://saved.example/", "Saved", 9, JAN_2024 + 5 * DAY},
        {"https://www.google.com/search?q=news", "news - Google", 9, JAN_2024},
        {"http://192.168.1.1/", "Router", 9, JAN_2024},
        {"https://example.com/login?token=abc", "Sign in", 9, JAN_2024},
        {"about:preferences", "Settings", 9, JAN_2024},
    };
  }
};

TEST_F(HistoryImportTest, BothBrowsersGetAPreviewAndNothingIsFetchedOrQueued) {
  for (Browser browser : {Browser::firefox, Browser::chromium}) {
    SCOPED_TRACE(browser == Browser::firefox ? "firefox" : "chromium");
    // Each browser gets a home of its own, so the counts of uploads, jobs and pages below start
    // from nothing. The token is set again for it.
    testing::TempHome home;
    _set_request_token("token-of-this-browser");
    {
      db::PooledConnection db = db::get_db();
      db::save_manual_page(*db, "https://saved.example/", "Saved", "text", "", "2024-01-01T00:00:00", "");
    }
    testing::HistoryFixtureOptions wal;
    wal.wal = true;
    const Response preview = upload(testing::make_history_file(browser, rows(), wal));
    ASSERT_EQ(preview.status, 200);
    const std::string& html = preview.body;
    EXPECT_THAT(html, HasSubstr(browser == Browser::firefox ? "Firefox history" : "Chromium history"));
    EXPECT_THAT(html, HasSubstr("6 distinct pages"));
    EXPECT_THAT(html, HasSubstr("4 addresses always left out"));
    // news.example/today (3 + 2 visits), news.example/old, docs.blog.example/guide,
    // blog.example/post; /once has one visit; saved.example is counted apart.
    EXPECT_THAT(html, HasSubstr("<strong>4 pages to import</strong>"));
    // This is saved.example: its 9 visits pass the filter, but the page was saved above.
    EXPECT_THAT(html, HasSubstr("1 more qualify but are saved already"));
    EXPECT_THAT(html, HasSubstr("<tr><td>news.example</td><td>2</td>"));
    EXPECT_THAT(html, HasSubstr("name=\"min_visits\" min=\"0\" value=\"2\""));
    EXPECT_THAT(html, HasSubstr("name=\"tag\" value=\"history\""));
    EXPECT_THAT(html, HasSubstr("<input type=\"hidden\" name=\"_csrf\""));
    EXPECT_EQ(upload_id(preview).size(), 32u);
    EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM history_uploads"), 1);
    // Still just the page saved at the start: the preview added none.
    EXPECT_EQ(count("SELECT count(*) FROM pages"), 1);
  }
}

TEST_F(HistoryImportTest, ConfirmingQueuesTheChosenPagesWithTheirTitlesAndTag) {
  const std::string id = upload_id(upload(testing::make_history_file(Browser::firefox, rows()), "places.sqlite"));
  ASSERT_FALSE(id.empty());
  const Response confirmed = submit(id, {{"action", {"import"}}, {"tag", {"read later"}}});
  EXPECT_EQ(confirmed.status, 303);
  EXPECT_EQ(confirmed.headers.get("Location"), "/import/status");
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs WHERE kind = 'history'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM import_entries"), 5);  // saved.example is not saved yet here
  db::PooledConnection db = db::get_db();
  // The title comes from the first of the two folded rows, as the second has none. The tag typed
  // in the form replaces the suggested "history", and the 0 means that a page which cannot be
  // fetched is not kept.
  EXPECT_EQ(db->query_text("SELECT title || '|' || tags || '|' || keep_on_failure FROM import_entries "
                           "WHERE url = 'https://news.example/today'"),
            "Today|read later|0");
  // The held history is gone once used: a second confirmation (Back, then import again) leads
  // to the import it became.
  EXPECT_EQ(count("SELECT count(*) FROM history_uploads"), 0);
  // The helper returns any single integer, here the job's id and not a count.
  const std::string job = std::to_string(count("SELECT id FROM import_jobs"));
  const std::string again = submit(id, {{"action", {"import"}}}).body;
  EXPECT_THAT(again, HasSubstr("<p class=\"error\">This history was imported already: <a href=\"/import/status?job=" +
                               job + "\">see its import</a>.</p>"));
  EXPECT_THAT(again, Not(HasSubstr("expired")));
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 1);
  // The status page names the import: what it is, its file and its tag.
  EXPECT_THAT(handle_import_status({{"job", {job}}}).body,
              HasSubstr("</p><p class=\"import-source\">History places.sqlite, tagged read later.</p>"));
  // Without a job in the query the status page shows the import just made.
  EXPECT_THAT(handle_import_status().body, HasSubstr("History places.sqlite, tagged read later."));
}

TEST_F(HistoryImportTest, TheFiltersChooseThePages) {
  const std::string id = upload_id(upload(testing::make_history_file(Browser::firefox, rows())));
  ASSERT_FALSE(id.empty());
  struct {
    const char* name;
    FormFields fields;
    const char* to_import;
    const char* left_out = "";  // what the filters left out, when anything
  } cases[] = {
      {"defaults", {}, "<strong>5 pages to import</strong>", "Left out by the filters: 1 visited once."},
      {"one visit is enough", {{"min_visits", {"1"}}}, "<strong>6 pages to import</strong>"},
      {"many visits", {{"min_visits", {"5"}}}, "<strong>3 pages to import</strong>",
       "Left out by the filters: 3 visited fewer than 5 times."},
      {"visited since", {{"since", {"2024-01-08"}}}, "<strong>1 page to import</strong>",
       "Left out by the filters: 1 visited once, 4 before 2024-01-08."},
      {"a site ticked off", {{"skip", {"news.example"}}}, "<strong>3 pages to import</strong>",
       "Left out by the filters: 1 visited once, 2 on sites you left out."},
      {"a parent domain typed", {{"other_sites", {"https://www.blog.example/ saved.example"}}},
       "<strong>2 pages to import</strong>", "Left out by the filters: 1 visited once, 3 on sites you left out."},
      {"a bad number", {{"min_visits", {"many"}}}, "The minimum number of visits must be a whole number.",
       "Left out by the filters: 1 visited once."},
      {"a bad date", {{"since", {"last week"}}}, "The date must be written as YYYY-MM-DD.",
       "Left out by the filters: 1 visited once."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fields.append("action", "preview");
    const Response preview = submit(id, c.fields);
    EXPECT_EQ(preview.status, 200);
    EXPECT_THAT(preview.body, HasSubstr(c.to_import));
    // An empty text means that no such paragraph may appear at all, which is checked as strictly
    // as its wording.
    if (*c.left_out) {
      EXPECT_THAT(preview.body, HasSubstr(std::string("<p class=\"filtered\">") + c.left_out + "</p>"));
    } else {
      EXPECT_THAT(preview.body, Not(HasSubstr("Left out by the filters")));
    }
  }
  // All the previews above used the same upload: looking does not use it up, and only the
  // confirmation below does.
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);

  // Confirmed with filters: exactly the pages the preview counted.
  ASSERT_EQ(submit(id, {{"action", {"import"}}, {"min_visits", {"3"}}, {"other_sites", {"saved.example"}}}).status, 303);
  // With a minimum of 3 visits, /once (1) and /post (2) drop out, and saved.example is excluded by
  // name. That leaves the guide with 4 visits and /old and /today with 5 each.
  EXPECT_EQ(queued_urls(), (std::vector<std::string>{"https://docs.blog.example/guide", "https://news.example/old",
                                                     "https://news.example/today"}));
}

TEST_F(HistoryImportTest, OnlyTheUploadingBrowserCanConfirm) {
  const std::string id = upload_id(upload(testing::make_history_file(Browser::firefox, rows())));
  ASSERT_FALSE(id.empty());
  _set_request_token("token-of-another-browser");
  // The right id under the wrong token, a path, a well-formed but unknown id and an empty one must
  // all get the same answer, so that it does not reveal whether an id exists.
  for (const std::string& other : {id, std::string("../../../etc/passwd"), std::string(32, 'a'), std::string()}) {
    EXPECT_THAT(submit(other, {{"action", {"import"}}}).body, HasSubstr("This history preview has expired"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);
  _set_request_token("token-of-this-browser");
  // The failed attempts have not used up the history: its own browser can still confirm it.
  EXPECT_EQ(submit(id, {{"action", {"import"}}}).status, 303);
}

TEST_F(HistoryImportTest, BadFilesStoreNothing) {
  const std::string good = testing::make_history_file(Browser::firefox, rows());
  // The first two cases are cut from a valid file: one loses its last 1000 bytes, the other keeps
  // 50, half of SQLite's 100-byte header. The third is a sound database whose only address is of a
  // kind that is left out.
  struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"truncated", good.substr(0, good.size() - 1000), "damaged or truncated SQLite database; expected a Firefox"},
      {"only the header", good.substr(0, 50), "damaged or truncated"},
      // A history without a single page to keep.
      {"nothing to keep", testing::make_history_file(Browser::chromium, {{"about:blank", "", 5, JAN_2024}}),
       "The history holds no pages to import."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response answer = upload(c.bytes);
    // A bad file is answered with the import page and a message, not with an error status.
    EXPECT_EQ(answer.status, 200);
    EXPECT_THAT(answer.body, HasSubstr(c.says));
    EXPECT_THAT(answer.body, HasSubstr("<h1>import</h1>"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM history_uploads"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);
}

TEST_F(HistoryImportTest, TheStatusPageShowsThePaceAndTheTimeLeft) {
  std::vector<db::ImportEntryRequest> entries(10);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].url = "https://site.example/" + std::to_string(i);
  std::int64_t job = 0;
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    job = db::create_import_job(*db, "history", entries);
    transaction.commit();
  }
  // With no entry ended there is nothing to measure, so neither a pace nor a time left may be
  // shown.
  EXPECT_THAT(handle_import_status().body, HasSubstr("<p>Pace: not measured yet.</p>"));
  {
    db::PooledConnection db = db::get_db();
    // Ends the first three entries by hand, with no runner involved, so the pace rests on a known
    // number: at 18 a minute the seven left need about 23 seconds.
    for (const db::ImportEntry& entry : db::read_queued_import_entries(*db, job, 0, 3)) {
      db::end_import_entry(*db, entry.id, true, "", true);
    }
  }
  // Three ended within the shortest span the pace is taken over (10 s): 18 a minute, and the
  // seven left take under a minute, which is said as such rather than rounded up to one.
  EXPECT_THAT(handle_import_status().body, HasSubstr("<p>18.0 pages per minute, less than a minute left.</p>"));
}

// Fetches real pages, so it runs inside the test's own network namespace. A visited page that
// cannot be fetched is not kept: neither one that is gone nor one on this machine or its network
// (refused by the private-network guard before any request); each is listed with its reason.
TEST_F(HistoryImportTest, TheHistorysTitleStaysUntilTheFetchGivesOneAndFailuresAreNotKept) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server({{"/titled", "<title>Fetched</title><p>text</p>"}, {"/untitled", "<p>no title</p>"}});
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::create_import_job(*db, "history",
                          {{server.url("/titled"), "Remembered", "", "history", false},
                           {server.url("/untitled"), "Remembered", "", "history", false},
                           {server.url("/gone"), "Remembered", "", "history", false},
                           {"http://localhost/name-on-loopback", "Name on loopback", "", "history", false},
                           {"http://10.1.2.3/router", "Router", "", "history", false}});
    transaction.commit();
  }
  std::optional<db::ImportProgress> progress;
  {
    // The runner lives only in this block, so it is destroyed before the results are checked.
    db::ImportRunner runner;
    // Bounds the wait: an import that never finishes fails at the assertion below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      progress = db::latest_import_progress(*db::get_db(), 10);
      if (progress && progress->finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_TRUE(progress && progress->finished);
  EXPECT_EQ(progress->saved, 2);
  EXPECT_EQ(progress->failed, 3);
  EXPECT_EQ(progress->saved + progress->failed, progress->ended);
  ASSERT_EQ(progress->failures.size(), 3u);
  // The failures are listed in the order the entries were queued: the missing page, the loopback
  // name, the private address.
  EXPECT_THAT(progress->failures[0].reason, HasSubstr("404"));
  EXPECT_EQ(progress->failures[1].reason, "URL resolves to blocked address: 127.0.0.1");
  EXPECT_EQ(progress->failures[2].reason, "URL resolves to blocked address: 10.1.2.3");
  // One request for each of the three addresses on this server, so the missing page was not asked
  // for a second time.
  EXPECT_EQ(server.requests().size(), 3u);
  db::PooledConnection db = db::get_db();
  const auto title = [&](const std::string& url) {
    return db->query_text("SELECT title FROM pages WHERE url = ?", url).value_or("(none)");
  };
  EXPECT_EQ(title(server.url("/titled")), "Fetched");
  // The fetched page has no title, so the one remembered by the history stays.
  EXPECT_EQ(title(server.url("/untitled")), "Remembered");
  EXPECT_EQ(title(server.url("/gone")), "(none)");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 2);
  // "Name on loopback" was the title of a refused entry; had the entry been kept, this search
  // would find it.
  EXPECT_THAT(handle_search({{"q", {"loopback"}}}).body, HasSubstr("No results"));
}

// Fetches real pages, so it runs inside the test's own network namespace.
TEST_F(HistoryImportTest, TheRunnerIsPoliteToEachSite) {
  // A second address makes the same server count as a second site, so the limits can be seen to
  // apply to each site and not to the runner as a whole.
  constexpr const char* SECOND_HOST = "198.18.0.2";
  std::string why;
  if (!testing::enter_test_network() || !testing::enter_private_network({SECOND_HOST}, &why)) {
    MURELIN_CANNOT_RUN("needs root for a network namespace");
  }
  db::set_setting("semantic_search", "0");
  testing::PageServerOptions options = testing::PageServer::page_host_options();
  options.listeners.push_back({SECOND_HOST, 0, true});
  testing::PageServer server(options);

  using Clock = std::chrono::steady_clock;
  // One log for each site. Its handlers may run at the same time, so every field is changed under
  // the mutex; most_running keeps the highest number of requests that were open at once.
  struct Log {
    std::mutex mutex;
    int running = 0, most_running = 0;
    std::vector<double> starts, ends;  // seconds since the test began
  } slow_site, quick_site;
  const Clock::time_point begin = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };
  const auto serve = [&](Log& log, int milliseconds) {
    // The delay is copied because the parameter is gone once serve returns, long before the
    // handler is called. The log and the clock are held by reference and must exist for as long as
    // requests come in.
    return [&, milliseconds](testing::Exchange& exchange) {
      {
        std::lock_guard lock(log.mutex);
        log.starts.push_back(seconds());
        log.most_running = std::max(log.most_running, ++log.running);
      }
      // Waits with the lock released. Under the lock no second request could be counted, and
      // most_running would never rise above 1.
      exchange.pause(milliseconds);
      {
        std::lock_guard lock(log.mutex);
        --log.running;
        log.ends.push_back(seconds());
      }
      exchange.reply({200, "text/html", "<title>" + exchange.target() + "</title><p>text</p>", {}});
    };
  };
  // Slower than the spacing, so that a third request would overlap two running ones.
  server.route("/slow/", serve(slow_site, 2500));
  server.route("/quick/", serve(quick_site, 0));
  const std::string slow = server.url("/slow/");
  // Built by hand because it must name the second listener's address and port.
  const std::string quick = "https://" + std::string(SECOND_HOST) + ":" + std::to_string(server.port(1)) + "/quick/";
  std::vector<db::ImportEntryRequest> entries;
  // The slow pages are queued first, so a runner that simply worked down the list would hold the
  // quick site back, which the last timing check would show.
  for (int i = 1; i <= 4; ++i) entries.push_back({slow + std::to_string(i), "", "", "", false});
  for (int i = 1; i <= 3; ++i) entries.push_back({quick + std::to_string(i), "", "", "", false});
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::create_import_job(*db, "history", entries);
    transaction.commit();
  }
  {
    db::ImportRunner runner(8);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      std::optional<db::ImportProgress> progress = db::latest_import_progress(*db::get_db(), 10);
      if (progress && progress->finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(slow_site.starts.size(), 4u);
  ASSERT_EQ(quick_site.starts.size(), 3u);
  // Exactly 2: the runner must use both places at a site, and never a third.
  EXPECT_EQ(slow_site.most_running, 2);
  // The quick site answers at once and its requests are spaced, so no two are ever open together.
  EXPECT_EQ(quick_site.most_running, 1);
  for (Log* log : {&slow_site, &quick_site}) {
    for (std::size_t i = 1; i < log->starts.size(); ++i) {
      EXPECT_GE(log->starts[i] - log->starts[i - 1], 0.9) << "request " << i;
    }
  }
  // The third request to the slow site waited for one of the first two to end.
  std::sort(slow_site.ends.begin(), slow_site.ends.end());
  // Spacing of 0.9 s alone would allow the third start after 1.8 s, but the first page takes 2.5
  // s, so only waiting for a free place explains a later start. The 0.05 allows for timing noise.
  EXPECT_GE(slow_site.starts[2], slow_site.ends[0] - 0.05);
  // The other site was not held back by the slow one's turns.
  EXPECT_LT(quick_site.starts[1], slow_site.starts[2]);
  // All four slow and three quick pages are saved: the limits delay pages but lose none.
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 7);
}

}  // namespace
}  // namespace murelin::handlers
