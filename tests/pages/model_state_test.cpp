// What the reindex, search and settings pages say about the embedding model while search by
// meaning cannot use it, and the button that tries the download again at once.
#include "pages/model_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/data_dirs.h"
#include "pages/handlers.h"
#include "pages/stand_in_models.h"
#include "semantic/embeddings.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "support/model_host.h"
#include "support/temp_home.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each test begins with no remembered model state and one saved page. It ends after any running
// download has finished, so that a background thread cannot carry its result into the next test.
class ModelStateTest : public testing::DatabaseTest {
 protected:
  ModelStateTest() {
    testing::forget_semantic_state();
    db::PooledConnection db = db::get_db();
    // The word "garden" gives search_page() something to find. The row is the first one inserted,
    // and CountsPagesWhoseEmbeddingFailed counts on that when it passes 1 as the page's id.
    db->exec("INSERT INTO pages (url, title, body) VALUES ('https://g.test/', 'Garden', 'a garden of roses')");
  }
  ~ModelStateTest() override {
    // The download thread can outlive the test body. It is waited for before the environment
    // variable and the model state are changed, because changing the environment while another
    // thread reads it is a data race.
    EXPECT_TRUE(wait_for_model_download(60s));
    ::unsetenv("HF_ENDPOINT");
    testing::forget_semantic_state();
  }
  static std::string reindex_page() { return handle_reindex_form().body; }
  static std::string search_page() {
    FormFields query;
    query.append("q", "garden");
    return handle_search(query).body;
  }
  static std::string settings_page() { return handle_style_form().body; }
  // The fixture embedder's files, in a directory a model host serves.
  static std::string served_files() {
    // The files are moved, not copied: after the rename model_dir() is gone, so the application
    // still has no model of its own while a host given the returned directory can serve one.
    testing::install_stand_in_models(false);
    const std::string files = murelin::data_dir().string() + "/served";
    fs::rename(embeddings::model_dir(), files);
    return files;
  }
};

// Ends after the colon, so that each test can append the reason it expects.
const std::string UNAVAILABLE = "<p class=\"semantic-unavailable\">Search by meaning is unavailable: ";

TEST_F(ModelStateTest, MissingModelSaysWhereToPutItAndThatNothingFetchesIt) {
  db::set_setting("semantic_search", "1");
  const std::string html = reindex_page();
  // The expected text stops at the name of the hidden field, since the token that follows it is
  // not known to the test.
  EXPECT_TRUE(contains(html, "<h2>embedding model</h2><div class=\"model\"><p class=\"model-state\">The embedding model "
                             "is not here, and no download is running.</p><form method=\"post\" "
                             "action=\"/reindex/model\"><input type=\"hidden\" name=\"_csrf\""))
      << html;
  EXPECT_TRUE(contains(html, "<button type=\"submit\">download now</button></form>"));
  // The directory is escaped as the page escapes it; otherwise a path with a character such as &
  // would not match.
  EXPECT_TRUE(contains(html, "<code>onnx/model_quantized.onnx</code> of Snowflake/snowflake-arctic-embed-s) and "
                             "<code>tokenizer.json</code> in <code>" +
                                 templates::esc(embeddings::model_dir()) + "</code>"));
  EXPECT_TRUE(contains(search_page(), UNAVAILABLE + "the model is not downloaded (<a href=\"/reindex\">details</a>)</p>"));
  EXPECT_TRUE(contains(settings_page(), "similarity matching)</label><br><small class=\"model-state\">Embedding model: "
                                        "not downloaded, no download running (<a href=\"/reindex\">details</a>)</small>"));

  // Nothing is said while semantic search is off.
  db::set_setting("semantic_search", "0");
  // This looks for the opening words that all these notices share, so a notice with any reason
  // would fail the check.
  EXPECT_FALSE(contains(search_page(), "Search by meaning"));
  EXPECT_FALSE(contains(settings_page(), "model-state"));
}

TEST_F(ModelStateTest, FailedDownloadShowsTheHostsAnswerTheNextTryAndTryAgainNow) {
  // A host without the files answers 404.
  const std::string empty = testing::make_temp_dir();
  testing::ModelHost refusing({empty});
  ::setenv("HF_ENDPOINT", refusing.url().c_str(), 1);
  ::testing::internal::CaptureStdout();
  // Called on the test's own thread, so the failure has already happened when the call throws and
  // there is no download to wait for.
  EXPECT_ANY_THROW(embeddings::_ensure_model());
  ::testing::internal::GetCapturedStdout();
  // Taken right after the failure, as the start of the pause that is checked below.
  const auto failed_at = std::chrono::system_clock::now();

  std::string html = reindex_page();
  // Stops before the host's answer, whose wording is left open; the next check only looks for its
  // status, 404.
  const std::string reason = "Download of onnx/model_quantized.onnx from Snowflake/snowflake-arctic-embed-s failed: ";
  EXPECT_TRUE(contains(html, "<p class=\"model-state\">The embedding model's download failed: " + reason)) << html;
  EXPECT_TRUE(contains(html, "404")) << html;
  EXPECT_TRUE(contains(html, "<button type=\"submit\">try again now</button></form>"));
  // The next try is the end of the ten-minute pause.
  const auto at = html.find("The next try is at ");
  // Must end the test here: npos + 19 wraps round to 18, and the substr below would then read some
  // other part of the page.
  ASSERT_NE(at, std::string::npos);
  std::tm parts{};
  // "The next try is at " is 19 characters long, and so is a time such as 2030-01-02 03:04:05,
  // hence both numbers.
  ASSERT_NE(strptime(html.substr(at + 19, 19).c_str(), "%Y-%m-%d %H:%M:%S", &parts), nullptr);
  // The page gives the time in UTC, so timegm is needed; mktime would shift it by the local
  // offset.
  const auto next_try = std::chrono::system_clock::from_time_t(timegm(&parts));
  // The page drops fractions of a second and failed_at is read a little after the failure, so the
  // two times agree only roughly.
  EXPECT_LE(std::chrono::abs(next_try - (failed_at + 10min)), 5s);
  EXPECT_TRUE(contains(search_page(), UNAVAILABLE + templates::esc(reason)));
  db::set_setting("semantic_search", "1");
  EXPECT_TRUE(contains(settings_page(), "Embedding model: download failed: " + templates::esc(reason)));

  // "try again now" downloads at once, though the pause lasts: here from a host that has the
  // files, and holds the model half-way so the download can be seen.
  testing::ModelHost::Options options;
  options.files = served_files();
  options.hold_model = true;
  testing::ModelHost host(options);
  ::setenv("HF_ENDPOINT", host.url().c_str(), 1);
  // The handler has to answer while the download goes on in another thread. The host holds the
  // model until release() below, so a handler that waited for the end would never get to these
  // checks.
  Response answer = handle_model_download_submit({});
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.headers.get("Location"), "/reindex");
  ASSERT_TRUE(host.wait_until_held(30s));
  // That the host is holding does not mean the progress is already on the page. At first html is
  // still the page of the failed try; it is fetched again until a byte count shows, at most 200
  // times with 20 ms between, about 4 seconds.
  for (int i = 0; i < 200 && !contains(html, "bytes.</p>"); ++i) {
    std::this_thread::sleep_for(20ms);
    html = reindex_page();
  }
  EXPECT_TRUE(contains(html, "<p class=\"model-state\">The embedding model is downloading "
                             "(onnx/model_quantized.onnx): "))
      << html;
  EXPECT_TRUE(contains(search_page(), UNAVAILABLE + "the model is downloading ("));
  // Has to come before the wait, which would otherwise run out its 60 seconds on a held download.
  host.release();
  ASSERT_TRUE(wait_for_model_download(60s));
  EXPECT_TRUE(contains(reindex_page(), "<p class=\"model-state\">The embedding model is loaded.</p>"));
  // The setting is still "1" here, so the notice is gone because the model is loaded, not because
  // the search is off.
  EXPECT_FALSE(contains(search_page(), "Search by meaning"));
  EXPECT_TRUE(contains(settings_page(), "Embedding model: loaded"));
}

// From "try again now" until its thread has an answer the page says the download is starting
// or running, never that the model is missing with nothing fetching it; then it shows the new
// failure. The host is unreachable, so every try fails at once.
TEST_F(ModelStateTest, TryAgainNowShowsOneTrueStateAtEveryMoment) {
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  ::testing::internal::CaptureStdout();
  // Leaves a failure on record, so the first click below already starts from the failed state.
  EXPECT_ANY_THROW(embeddings::_ensure_model());
  // Which state the page catches depends on how far the new thread has come, so one try could miss
  // a wrong one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(handle_model_download_submit({}).status, 302);
    std::string html = reindex_page();
    EXPECT_FALSE(contains(html, "no download is running")) << html;
    EXPECT_FALSE(contains(html, "download now")) << html;
    EXPECT_TRUE(contains(html, "The embedding model's download is starting.") ||
                contains(html, "The embedding model is downloading") ||
                contains(html, "The embedding model's download failed: "))
        << html;
    // Once the thread has ended only the failed state is right, and the next round starts with no
    // download running.
    ASSERT_TRUE(wait_for_model_download(60s));
    html = reindex_page();
    EXPECT_TRUE(contains(html, "The embedding model's download failed: ")) << html;
    EXPECT_TRUE(contains(html, "<button type=\"submit\">try again now</button>")) << html;
  }
  ::testing::internal::GetCapturedStdout();
}

TEST_F(ModelStateTest, ModelFilesThatCannotBeLoadedShowTheLoadersReason) {
  fs::create_directories(embeddings::model_dir());
  for (const char* name : {"model.onnx", "tokenizer.json"}) {
    std::ofstream(fs::path(embeddings::model_dir()) / name) << "not a model";
  }
  // Read before the first load: until then the page can tell only that the files exist, not that
  // they are unusable.
  EXPECT_TRUE(contains(reindex_page(), "The embedding model's files are here; it loads at its first use."));
  std::string why;
  try {
    embeddings::_get_session();
  } catch (const std::exception& e) {
    why = e.what();
  }
  // An empty reason would mean that nothing was thrown, and the search page check below would then
  // accept any reason.
  ASSERT_FALSE(why.empty());
  const std::string html = reindex_page();
  EXPECT_TRUE(contains(html, "<p class=\"model-state\">The embedding model could not be loaded: " + templates::esc(why) +
                                 ".</p><form method=\"post\" action=\"/reindex/model\">"))
      << html;
  EXPECT_TRUE(contains(search_page(), UNAVAILABLE + templates::esc(why)));
}

TEST_F(ModelStateTest, CountsPagesWhoseEmbeddingFailed) {
  testing::install_stand_in_models(false);
  // Loaded beforehand, so that the failure below comes from the locked database and not from
  // loading the model.
  embeddings::_get_session();
  auto db = db::get_db();
  // Makes the blocked write give up after 50 ms instead of waiting long for the lock.
  db->set_busy_timeout(50);
  {
    // A second connection takes SQLite's single write lock with BEGIN IMMEDIATE, so the write
    // through db cannot go ahead.
    auto blocker = db::get_db();
    blocker->exec("BEGIN IMMEDIATE");
    EXPECT_ANY_THROW(embeddings::store_embeddings(1, "Garden", "a garden of roses and tulips", *db));
    blocker->rollback();
  }
  // The connection goes back to the pool at the end, and the short timeout should not go with it.
  db->set_busy_timeout(10000);
  EXPECT_TRUE(contains(reindex_page(), "<p class=\"embed-failures\">1 page failed to embed; 1 will be tried again."))
      << reindex_page();
}

TEST(CatchUpLineTest, ShowsChunksPerMinuteAndTheTimeLeft) {
  struct Case {
    db::CatchUpProgress progress;
    std::string line;
  };
  // The values are: running, pages done, pages in all, chunks, time spent. The speed counts
  // chunks, but the time left counts pages. In the third case 2400 chunks in 10 minutes are 240
  // per minute; 1200 pages in 10 minutes are 120 per minute, so the other 98800 take 823 minutes,
  // 13 h 43 min. With no page done there is no rate, and both figures are left out; when nothing
  // runs the line is empty.
  const Case cases[] = {
      {{false, 0, 0, 0, {}}, ""},
      {{true, 0, 100000, 0, 5s},
       "<p class=\"catch-up\">Embedding the pages saved without vectors: 0 of 100000 pages done.</p>"},
      {{true, 1200, 100000, 2400, 10min},
       "<p class=\"catch-up\">Embedding the pages saved without vectors: 1200 of 100000 pages done, 240 chunks per "
       "minute, about 13 h 43 min left.</p>"},
      {{true, 90, 100, 180, 9min},
       "<p class=\"catch-up\">Embedding the pages saved without vectors: 90 of 100 pages done, 20 chunks per minute, "
       "about 1 min left.</p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(catch_up_line(c.progress), c.line);
}

}  // namespace
}  // namespace murelin::handlers
