// File import in the background: the upload's answers, the job run by the import runner
// against the test page server, resumption after a stop, and the status page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "library/import_runner.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "pages/routes.h"
#include "base/data_dirs.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/import_store.h"
#include "store/readable_copy_store.h"
#include "store/tag_store.h"
#include "support/private_network.h"
#include "support/sanitizer.h"
#include "support/temp_home.h"
#include "web/csrf.h"

namespace murelin::handlers {
namespace {

using ::testing::HasSubstr;
using testing::DatabaseTest;

class ImportFileTest : public DatabaseTest {
 protected:
  static Response upload(const std::string& file, const std::string& name = "") {
    Request request;
    request.method = "POST";
    request.path = "/import/file";
    request.uploads.append("file", file);
    request.upload_names.append("file", name);
    return handle_import_file_submit(request);
  }
  // The message shown beside the file form, which comes first on the page.
  static std::string message(const Response& response) {
    const std::string& html = response.body;
    const std::string marker = "<p class=\"error\">";
    const std::size_t at = html.find(marker);
    if (at == std::string::npos || at > html.find("action=\"/import/file\"")) return "(none beside the file form)";
    const std::size_t start = at + marker.size();
    return html.substr(start, html.find("</p>", start) - start);
  }
  static std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }
  // Waits until the newest job has ended (at most a minute).
  static db::ImportProgress wait_for_end() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::optional<db::ImportProgress> progress;
      {
        db::PooledConnection db = db::get_db();
        progress = db::latest_import_progress(*db, 100);
      }
      if ((progress && progress->finished) || std::chrono::steady_clock::now() > deadline) return progress.value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  static std::string page(const std::string& title) {
    return "<html><head><title>" + title + "</title></head><body><p>text of " + title + "</p></body></html>";
  }
};

TEST_F(ImportFileTest, RefusedUploadsQueueNothing) {
  const std::string wrong_file =
      "This file is neither a bookmark file nor a browser history. The form takes a bookmark file exported from "
      "Firefox or Chromium, a Murelin export (JSON), Firefox's places.sqlite or Chromium's History.";
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
  std::string random_bytes;
  for (int i = 0; i < 256; ++i) random_bytes += static_cast<char>((i * 167 + 13) % 256);
  struct {
    std::string file, name;
    std::string message;
  } cases[] = {
      {"", "", "Choose a file to import."},  // no file chosen
      {"", "places.sqlite", wrong_file},     // an empty file
      {" \n ", "bookmarks.html", wrong_file},
      {png, "History", wrong_file},
      {random_bytes, "places.sqlite", wrong_file},
      {"\xFF\xFE[]", "export.json", wrong_file},
      {"[{\"url\": ", "export.json", "Invalid JSON."},
      {"{\"url\": \"https://a.test\"}", "export.json", "Expected a JSON array."},
      {"hello", "notes.txt", wrong_file},
      {"[]", "export.json", "The file holds no pages to import."},
      {"<!DOCTYPE NETSCAPE-Bookmark-file-1><DL></DL>", "bookmarks.html", "The file holds no pages to import."},
  };
  for (const auto& c : cases) EXPECT_EQ(message(upload(c.file, c.name)), c.message) << c.name;
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);

  // The form posts the file with the CSRF field first, and the dispatcher refuses a post without it.
  _set_request_token("tok");
  // The file form comes first, with where the browsers keep their files.
  const std::string form = handle_import_form().body;
  EXPECT_LT(form.find("action=\"/import/file\""), form.find("action=\"/import\""));
  for (const char* place : {"~/.mozilla/firefox/", "Library/Application Support/Firefox/Profiles/",
                            "%APPDATA%\\Mozilla\\Firefox\\Profiles\\", "~/.config/chromium/Default/",
                            "Library/Application Support/Chromium/Default/", "%LOCALAPPDATA%\\Chromium\\User Data\\Default\\",
                            "while the browser may have it open"}) {
    EXPECT_THAT(form, HasSubstr(place));
  }
  EXPECT_THAT(handle_import_form().body,
              HasSubstr("<form method=\"post\" action=\"/import/file\" enctype=\"multipart/form-data\"><input "
                        "type=\"hidden\" name=\"_csrf\" value=\"tok\"><input type=\"file\" name=\"file\""));
  Request request;
  request.method = "POST";
  request.path = "/import/file";
  request.uploads.append("file", "[{\"url\": \"https://a.test/\"}]");
  EXPECT_EQ(dispatch_page_request(request).status, 403);
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 0);
}

TEST_F(ImportFileTest, OneJobAtATimeAndTheStatusPage) {
  EXPECT_THAT(handle_import_status().body, HasSubstr("No file import has run yet."));
  // No runner here: the job stays queued.
  const Response first = upload("[{\"url\": \"https://a.test/<1>\"}, 7, {\"url\": \"https://b.test/\"}]");
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers.get("Location"), "/import/status");
  EXPECT_EQ(message(upload("[{\"url\": \"https://c.test/\"}]")),
            "An import is already running; a new one can start when it has ended. <a href=\"/import/status\">See its "
            "progress</a>.");
  EXPECT_EQ(count("SELECT count(*) FROM import_jobs"), 1);
  const std::string status = handle_import_status().body;
  EXPECT_THAT(status, HasSubstr("<meta http-equiv=\"refresh\" content=\"2\">"));
  EXPECT_THAT(status, HasSubstr("<p>1 of 3 done, 0 pages saved, 1 failure.</p><p class=\"import-source\">Murelin export.</p><p>The "
                                "import is running"));
  EXPECT_THAT(status, HasSubstr("<li>entry 2 \u2014 not an object with a text url and note</li>"));
}

// Fetches real pages, so it runs inside the test's own network namespace.
TEST_F(ImportFileTest, BookmarkJobFetchesInTheBackgroundAndKeepsFailedBookmarks) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server({{"/a", page("Page A")}, {"/b", page("Page B")}, {"/c", page("Page C")}});
  const std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n"
                           "<DT><A HREF=\"" + server.url("/a") + "\" TAGS=\"x,y\">Old A</A>\n<DD>note a\n"
                           "<DT><A HREF=\"" + server.url("/b") + "\">B</A>\n"
                           "<DT><A HREF=\"" + server.url("/gone") + "\" TAGS=\"lost\">Gone &amp; <b></A>\n<DD>keep me\n"
                           "<DT><A HREF=\"https://127.0.0.1/private\">Private</A>\n"
                           "<DT><A HREF=\"javascript:alert(1)\">Script</A>\n"
                           "<DT><A HREF=\"" + server.url("/c") + "\">C</A>\n"
                           "</DL>\n";
  ASSERT_EQ(upload(file).status, 303);
  db::ImportRunner runner;
  const db::ImportProgress progress = wait_for_end();
  EXPECT_EQ(progress.total, 6);
  EXPECT_EQ(progress.ended, 6);
  // Saved and failed add up to done: three fetched and one kept by hand; neither the script link
  // nor the address on this machine is saved.
  EXPECT_EQ(progress.failed, 2);
  EXPECT_EQ(progress.saved, 4);
  EXPECT_EQ(progress.kept, 1);
  EXPECT_EQ(server.requests().size(), 4u);

  db::PooledConnection db = db::get_db();
  const auto id_of = [&](const std::string& url) { return *db->query_int("SELECT id FROM pages WHERE url = ?", db::clean_url(url)); };
  EXPECT_EQ(db->query_text("SELECT title || '|' || note FROM pages WHERE id = ?", id_of(server.url("/a"))), "Page A|note a");
  EXPECT_EQ(_get_page_tags(id_of(server.url("/a")), *db), (std::vector<std::string>{"x", "y"}));
  const std::int64_t gone = id_of(server.url("/gone"));
  EXPECT_EQ(db->query_text("SELECT title || '|' || note FROM pages WHERE id = ?", gone), "Gone & <b>|keep me");
  EXPECT_EQ(_get_page_tags(gone, *db), std::vector<std::string>{"lost"});
  // Refused by the private-network guard: never stored, not even by its title.
  EXPECT_FALSE(db->query_int("SELECT id FROM pages WHERE url = 'https://127.0.0.1/private'"));
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages"), 4);
  // The fetched pages keep their readable copies; the bookmarks kept by hand have none.
  EXPECT_EQ(db::find_readable_copy(*db, id_of(server.url("/a"))), "<p>text of Page A</p>");
  EXPECT_EQ(db->query_int("SELECT count(*) FROM readable_copies"), 3);

  const std::string status = handle_import_status().body;
  EXPECT_THAT(status, HasSubstr("<p>6 of 6 done, 4 pages saved (1 of them by title only: their site could not be fetched), 2 "
                                "failures.</p><p class=\"import-source\">Bookmark file.</p><p class=\"success\">The "
                                "import has ended."));
  EXPECT_THAT(status, HasSubstr("<li>javascript:alert(1) \u2014 "));
  EXPECT_THAT(status, HasSubstr("<li>" + server.url("/gone") + " \u2014 "));
  EXPECT_THAT(status, HasSubstr(" (kept by its title)</li>"));
  EXPECT_THAT(status, HasSubstr("<li>https://127.0.0.1/private \u2014 URL resolves to blocked address: 127.0.0.1</li>"));
  EXPECT_THAT(status, ::testing::Not(HasSubstr("refresh")));

  // With that job ended, the next upload starts a new one.
  EXPECT_EQ(upload("[{\"url\": \"" + server.url("/c") + "\"}]").status, 303);
}

TEST_F(ImportFileTest, ResumedJobRedoesInterruptedEntriesOnceAndDoneOnesNever) {
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server({{"/1", page("One")}, {"/2", page("Two")}, {"/3", page("Three")}, {"/4", page("Four")}});
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    const std::int64_t job = db::create_import_job(
        *db, "json", {{server.url("/1"), "", "", "", false}, {server.url("/2"), "", "", "", false},
                      {server.url("/3"), "", "", "", false}, {server.url("/4"), "", "", "", false}});
    // A stop left the first entry done and the second one in hand.
    db->execute("UPDATE import_entries SET state = 'done' WHERE job_id = ? AND url = ?", job, server.url("/1"));
    db->execute("UPDATE import_entries SET state = 'running' WHERE job_id = ? AND url = ?", job, server.url("/2"));
    transaction.commit();
  }
  {
    db::ImportRunner runner;
    const db::ImportProgress progress = wait_for_end();
    EXPECT_EQ(progress.ended, 4);
    EXPECT_EQ(progress.failed, 0);
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 3);
  // A runner started again finds nothing to do.
  { db::ImportRunner again; }
  EXPECT_EQ(server.requests().size(), 3u);
}

// An entry is ended in the transaction that stores its page: a kill after the fetches and
// before that commit leaves every fetched entry queued, and the next run fetches each of them
// once more and loses none.
TEST_F(ImportFileTest, EntriesFetchedButNotStoredAtAKillAreFetchedAgain) {
#if defined(MURELIN_TSAN_BUILD)
  GTEST_SKIP() << "the killed runner is a forked copy of this process, whose threads ThreadSanitizer refuses";
#endif
  if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  db::set_setting("semantic_search", "0");
  testing::PageServer server({{"/1", page("One")}, {"/2", page("Two")}, {"/3", page("Three")}});
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::create_import_job(*db, "bookmarks",
                          {{server.url("/1"), "1", "", "t", true}, {server.url("/2"), "2", "", "t", true},
                           {server.url("/3"), "3", "", "t", true}});
    transaction.commit();
  }
  // The child opens connections of its own; this one holds the write lock, so the child's
  // runner fetches every entry and can store none of them.
  db::clear_pool();
  db::Connection holder(database_path().string());
  holder.exec("BEGIN IMMEDIATE");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      db::ImportRunner runner;
      while (true) ::pause();
    } catch (...) {
    }
    std::_Exit(1);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  holder.rollback();
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(count("SELECT count(*) FROM import_entries WHERE state = 'queued'"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);

  {
    db::ImportRunner runner;
    const db::ImportProgress progress = wait_for_end();
    EXPECT_EQ(progress.ended, 3);
    EXPECT_EQ(progress.failed, 0);
    EXPECT_EQ(progress.saved, 3);
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM page_tags"), 3);
}

}  // namespace
}  // namespace murelin::handlers
