// The about page and the reindex page with its background thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "pages/handlers.h"
#include "pages/reindex.h"
#include "semantic/embeddings.h"
#include "semantic/testing.h"
#include "base/data_dirs.h"
#include "store/db.h"
#include "support/model_host.h"
#include "support/temp_home.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DatabaseTest;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The row is written straight into the table, past the handlers, so a test decides for itself
// whether the page has tags or chunks. SQLite keeps the last inserted row id per connection, which
// is why the id has to be read from the same connection that ran the INSERT.
std::int64_t insert_page(const std::string& url, const std::string& body) {
  db::PooledConnection db = db::get_db();
  db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", url, "Title of " + url, body);
  return db->last_insert_rowid();
}

using AboutTest = DatabaseTest;

// With no setting stored, the heading falls back to "murelin" and the page counts as private.
// Counts of zero take the plural form.
TEST_F(AboutTest, FreshEngineIsPrivateWithoutSubscribeSection) {
  const std::string html = handle_about().body;
  EXPECT_TRUE(contains(html, "<h1>murelin</h1>"));
  EXPECT_TRUE(contains(html, "<ul><li><b>0</b> pages indexed</li><li><b>0</b> tags</li><li><b>0</b> subscriptions</li></ul>"));
  EXPECT_TRUE(contains(html, "<p>This instance is private.</p>"));
  EXPECT_FALSE(contains(html, "<h2>subscribe</h2>"));
  EXPECT_TRUE(contains(html, "<p><a href=\"/\">search</a> | <a href=\"/pages\">browse</a> | <a href=\"/tags\">tags</a></p>"));
}

// The counts cover both word forms: three pages and two tags are plural, one subscription is
// singular.
TEST_F(AboutTest, ShowsCountsSharingAndTheDestinationHash) {
  const std::int64_t a = insert_page("https://a.test", "a");
  const std::int64_t b = insert_page("https://b.test", "b");
  insert_page("https://c.test", "c");
  {
    db::PooledConnection db = db::get_db();
    db->exec("INSERT INTO tags (name) VALUES ('used'), ('also used'), ('orphan')");
    // The tags got ids 1 and 2 by being the first rows of an empty table. The pairs stored are (a,
    // 1), (b, 1) and (b, 2), so "used" sits on two pages. The expected 2 therefore means distinct
    // tags in use: counting the rows of either tags or page_tags would give 3.
    db->execute("INSERT INTO page_tags (page_id, tag_id) VALUES (?, 1), (?, 1), (?, 2)", a, b, b);
    db->exec("INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
  }
  // The angle brackets make the heading prove that the site name is escaped.
  db::set_setting("site_name", "<Mine>");
  db::set_setting("sharing_enabled", "1");
  db::set_setting("dest_hash", "0123456789abcdef0123456789abcdef");
  const std::string html = handle_about().body;
  EXPECT_TRUE(contains(html, "<h1>&lt;Mine&gt;</h1>"));
  EXPECT_TRUE(contains(html, "<li><b>3</b> pages indexed</li><li><b>2</b> tags</li><li><b>1</b> subscription</li>"));
  EXPECT_TRUE(contains(html, "<p>This instance shares its index publicly. Subscribe to join the network.</p>"));
  EXPECT_TRUE(contains(html, "<h2>subscribe</h2><p>To subscribe to this instance, add this destination hash in your "
                             "Murelin:</p><pre>0123456789abcdef0123456789abcdef</pre>"));
}

// The generated stand-in embedder, placed where the program looks for its model.
void install_fixture_embedder(const std::string& home) {
  const std::string out = home + "/fixture-models";
  const std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out;
  // A fatal assertion in a helper returns from the helper alone; the calling test goes on, without
  // the model files.
  ASSERT_EQ(std::system(command.c_str()), 0) << "needs Debian's python3-onnx and python3-numpy";
  fs::create_directories(embeddings::model_dir());
  for (const auto& file : fs::directory_iterator(out + "/embedder")) {
    // Without further options copy_file throws when the target exists, so a model directory that
    // already holds files of these names must be emptied before this helper is called.
    fs::copy_file(file.path(), fs::path(embeddings::model_dir()) / file.path().filename());
  }
}

// Resets the embedding session and index before and after each test, so that what one test loaded
// does not reach the next.
class ReindexTest : public DatabaseTest {
 protected:
  ReindexTest() {
    embeddings::_reset_session_for_testing();
    embeddings::_clear_index_for_testing();
  }
  ~ReindexTest() override {
    // The wait comes first because a run still going in the background could use the session and
    // index while they are being reset. A derived destructor also runs before that of
    // DatabaseTest, so the thread has ended before the base fixture is taken down.
    EXPECT_TRUE(wait_for_reindex(60s));
    embeddings::_reset_session_for_testing();
    embeddings::_clear_index_for_testing();
  }
  // A query without a value gives -1, which cannot be mistaken for a real count of 0.
  static std::int64_t count(const char* sql) { return db::get_db()->query_int(sql).value_or(-1); }
};

// In the expected text the back link follows the notice directly, so the match also shows that no
// reindex form stands between them.
TEST_F(ReindexTest, DisabledPageWhenSemanticSearchIsOff) {
  db::set_setting("semantic_search", "0");
  EXPECT_TRUE(contains(handle_reindex_form().body,
                       "<hr>\n<h2>semantic search index</h2><p>Semantic search is disabled. Enable it in <a "
                       "href=\"/style\">settings</a> to use embeddings.</p><p><a href=\"/\">back to search</a></p>\n"));
}

// Page a has two chunks, page b one and page c none, and one more chunk belongs to a remote page.
// The expected "2 of 3" holds if local pages are counted once each; counting chunk rows would give
// 4.
TEST_F(ReindexTest, CountsPagesWithEmbeddingsAndShowsStoredProgress) {
  const std::int64_t a = insert_page("https://a.test", "a"), b = insert_page("https://b.test", "b");
  insert_page("https://c.test", "c");
  {
    db::PooledConnection db = db::get_db();
    db->exec("INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
    db->exec("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.test', 'r')");
    // The first element names the pair type, which lets the other two be written as bare braces.
    for (auto [page, index] : {std::pair{a, 0}, {a, 1}, {b, 0}}) {
      db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 't', x'00')", page, index);
    }
    // This chunk leaves page_id null. It must not raise the number of pages with embeddings.
    db->exec("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 't', x'00')");
  }
  std::string html = handle_reindex_form().body;
  EXPECT_TRUE(contains(html, "<h2>semantic search index</h2><p>2 of 3 pages have embeddings.</p><form method=\"post\" "
                             "action=\"/reindex\"><input type=\"hidden\" name=\"_csrf\""));
  EXPECT_TRUE(contains(html, "<button type=\"submit\">reindex all pages</button></form><p><a href=\"/\">back to search</a></p>"));
  // No progress has been stored yet, so the line that would carry it is missing altogether.
  EXPECT_FALSE(contains(html, "class=\"meta\""));

  // A progress left by a run that the end of the process cut short is shown, though no thread runs.
  db::set_setting("reindex_progress", "5/<9>");
  EXPECT_TRUE(contains(handle_reindex_form().body, "<p class=\"meta\">Reindex in progress: 5/&lt;9&gt;</p>"));
}

TEST_F(ReindexTest, RunsInTheBackgroundOneAtATime) {
  install_fixture_embedder(murelin::data_dir().string());
  insert_page("https://a.test", "Cats and kittens are the loveliest pets to keep at home.");
  insert_page("https://b.test", "Bread rises in the oven when the dough has rested long enough.");
  insert_page("https://c.test", "The telescope shows the planets and the moon in their orbit.");

  // A write held on another connection keeps the run waiting at its first statement.
  db::PooledConnection blocker = db::get_db();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, which makes the "still running" state
  // certain instead of a matter of timing. The pages have to be inserted before this, since
  // insert_page writes through the pool and would itself wait for the lock.
  blocker->exec("BEGIN IMMEDIATE");
  Response started = handle_reindex_submit({});
  EXPECT_EQ(started.status, 302);
  EXPECT_EQ(started.headers.get("Location"), "/reindex");
  EXPECT_TRUE(reindex_alive());

  // A second request during a run is answered with the page itself, status 200, where the first
  // one got a redirect.
  Response again = handle_reindex_submit({});
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(contains(again.body, "<p class=\"meta\">Reindex running...</p>"));
  // The lock must go before the wait below, as the run cannot write while it is held. The blocker
  // changed nothing, so the rollback loses nothing.
  blocker->rollback();

  ASSERT_TRUE(wait_for_reindex(60s));
  EXPECT_FALSE(reindex_alive());
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks"), 3);
  // The default "absent" tells a setting that was never stored from one stored as empty: a
  // finished run leaves the key in place with an empty value.
  EXPECT_EQ(db::get_setting("reindex_progress", "absent"), "");
  EXPECT_TRUE(contains(handle_reindex_form().body, "<p>3 of 3 pages have embeddings.</p>"));
}

TEST_F(ReindexTest, FailingRunShowsWhyUntilTheNextRunAndClearsTheProgress) {
  // A model directory holding files that are not a model: loading fails without any download.
  fs::create_directories(embeddings::model_dir());
  for (const char* name : {"model.onnx", "tokenizer.json", "tokenizer_config.json"}) {
    std::ofstream(fs::path(embeddings::model_dir()) / name) << "not a model";
  }
  const std::int64_t page = insert_page("https://a.test", "Cats and kittens are the loveliest pets to keep at home.");
  // This old chunk is the witness: it must survive a run that fails before it has a model.
  db::get_db()->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 't', x'00')", page);
  db::set_setting("reindex_progress", "1/1");
  std::string why;
  try {
    // Loading the model directly gives the exact error text, which the page is later expected to
    // show in escaped form.
    embeddings::_get_session();
  } catch (const std::exception& e) {
    why = e.what();
  }
  // With an empty reason the later check would match on the fixed prefix alone and prove nothing
  // about the cause.
  ASSERT_FALSE(why.empty());

  EXPECT_EQ(handle_reindex_submit({}).status, 302);
  ASSERT_TRUE(wait_for_reindex(60s));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1) << "the model could not be loaded: the run cleared nothing";
  EXPECT_EQ(db::get_setting("reindex_progress", "absent"), "");
  // One state: the model part says why (it could not be loaded), and the run adds nothing of its
  // own that could say otherwise.
  std::string html = handle_reindex_form().body;
  EXPECT_TRUE(contains(html, "<p>1 of 1 pages have embeddings.</p><form method=\"post\" action=\"/reindex\">"))
      << html;
  EXPECT_TRUE(contains(html, "The embedding model could not be loaded: " + templates::esc(why))) << html;
  EXPECT_FALSE(contains(html, "Embedding failed")) << html;

  // The next run starts without the old failure; once the model works it ends without one.
  fs::remove_all(embeddings::model_dir());
  install_fixture_embedder(murelin::data_dir().string());
  // The lock holds the new run at its first write, so the form is read while that run is still
  // unfinished.
  db::PooledConnection blocker = db::get_db();
  blocker->exec("BEGIN IMMEDIATE");
  EXPECT_EQ(handle_reindex_submit({}).status, 302);
  EXPECT_FALSE(contains(handle_reindex_form().body, "Embedding failed"));
  blocker->rollback();
  ASSERT_TRUE(wait_for_reindex(60s));
  html = handle_reindex_form().body;
  EXPECT_TRUE(contains(html, "<p>1 of 1 pages have embeddings.</p><form")) << html;
}

// The page shows one state, the true one: after a reindex that could not get the model, the
// download's failure with its next try and "try again now", and nothing that contradicts that
// button (such as "no new download ... unless the settings are saved"), however often the
// reindex is asked for meanwhile.
TEST_F(ReindexTest, UnavailableModelShowsTheDownloadFailure) {
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  insert_page("https://a.test", "Cats and kittens are the loveliest pets to keep at home.");
  ::testing::internal::CaptureStdout();
  // The first pass makes the download fail and the second asks again while downloads are paused.
  // Both must end in the same page.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the download fails" : "during the pause");
    EXPECT_EQ(handle_reindex_submit({}).status, 302);
    ASSERT_TRUE(wait_for_reindex(60s));
    const std::string html = handle_reindex_form().body;
    EXPECT_TRUE(contains(html, "<p>0 of 1 pages have embeddings.</p><form method=\"post\" action=\"/reindex\">"))
        << html;
    EXPECT_TRUE(contains(html, "<p class=\"model-state\">The embedding model's download failed: Download of "
                               "onnx/model_quantized.onnx from Snowflake/snowflake-arctic-embed-s failed: "))
        << html;
    EXPECT_TRUE(contains(html, "The next try is at ")) << html;
    EXPECT_TRUE(contains(html, "<button type=\"submit\">try again now</button>")) << html;
    EXPECT_FALSE(contains(html, "Embedding failed")) << html;
    EXPECT_FALSE(contains(html, "unless")) << html;
  }
  ::testing::internal::GetCapturedStdout();
  ::unsetenv("HF_ENDPOINT");
}

TEST_F(ReindexTest, ShowsTheModelDownloadWhileItRuns) {
  // The fixture embedder served by a host that stops half-way through model.onnx.
  const std::string files = murelin::data_dir().string() + "/served";
  install_fixture_embedder(murelin::data_dir().string());
  // Moving the files away leaves the model directory missing, so _ensure_model has to fetch them
  // from the host.
  fs::rename(embeddings::model_dir(), files);
  const auto model_bytes = fs::file_size(fs::path(files) / "model.onnx");
  testing::ModelHost::Options options;
  options.files = files;
  options.hold_model = true;
  testing::ModelHost host(options);
  ::setenv("HF_ENDPOINT", host.url().c_str(), 1);
  EXPECT_FALSE(contains(handle_reindex_form().body, "downloading"));
  ::testing::internal::CaptureStdout();
  // The download blocks while the host holds the model back, so it gets a thread of its own and
  // the test stays free to read the page. The exception is caught inside because one that leaves a
  // thread's function ends the whole process.
  std::thread download([] {
    try {
      embeddings::_ensure_model();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  ASSERT_TRUE(host.wait_until_held(30s));
  // curl reports what it received a moment after the host sent it.
  const std::string expected = "<p class=\"model-state\">The embedding model is downloading (onnx/model_quantized.onnx): " +
                               std::to_string(model_bytes / 2) + " of " + std::to_string(model_bytes) + " bytes.</p>";
  std::string html;
  // Starting from an empty string, the loop fetches the page at least once. It gives up after 200
  // pauses of 20 ms, about four seconds.
  for (int i = 0; i < 200 && !contains(html, expected); ++i) {
    std::this_thread::sleep_for(20ms);
    html = handle_reindex_form().body;
  }
  EXPECT_TRUE(contains(html, expected)) << html;
  // Said once, in the model's part of the page.
  EXPECT_EQ(html.find("downloading"), html.rfind("downloading")) << html;
  // The held download cannot finish until the host lets go, so joining first would block.
  host.release();
  download.join();
  ::testing::internal::GetCapturedStdout();
  ::unsetenv("HF_ENDPOINT");
  EXPECT_FALSE(contains(handle_reindex_form().body, "downloading"));
}

}  // namespace
}  // namespace murelin::handlers
