// The background embedder: downloads a missing model without anyone waiting for it, and embeds
// the pages and remote entries stored without vectors meanwhile.
#include "library/background_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "library/index.h"
#include "semantic/catch_up.h"
#include "semantic/embed_retries.h"
#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "support/model_host.h"

namespace murelin::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A query that gives no value counts as -1, so it can't pass for the 0 that several tests expect.
std::int64_t count(const std::string& sql) { return get_db()->query_int(sql).value_or(-1); }

// Matches may overlap, since the search resumes one character after the last hit: "aa" is found
// twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The condition is checked before the deadline, so it runs at least once even with a zero timeout.
// False means the time ran out with the condition still unmet.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Stores the page the way a fetched one is stored, then looks its id up by URL. The URL is pasted
// into the SQL text, so it must not contain a single quote.
std::int64_t save(const std::string& url, const std::string& title, const std::string& body) {
  PageContent content;
  content.title = title;
  content.body = body;
  store_fetched_page(url, content, "");
  return count("SELECT id FROM pages WHERE url = '" + url + "'");
}

class BackgroundEmbedderTest : public testing::SemanticTest {};

TEST_F(BackgroundEmbedderTest, DownloadsTheModelAndThenEmbedsWhatWasSavedMeanwhile) {
  // A new user: no settings, no model.
  fs::remove_all(embeddings::model_dir());
  testing::ModelHost::Options options;
  options.files = testing::fixture_models_dir() + "/embedder";
  options.hold_model = true;
  testing::ModelHost host(options);
  // Set before the embedder exists and kept until after it is gone, so its download goes to the
  // local host throughout.
  testing::ScopedEnv endpoint("HF_ENDPOINT", host.url());
  ::testing::internal::CaptureStdout();
  {
    BackgroundEmbedder embedder(10ms);
    ASSERT_TRUE(host.wait_until_held(30s));
    // Saved while the download is held half-way: stored at once, without vectors.
    const auto cats = save("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
    const auto cars = save("https://cars.example/", "Garage", "The car engine and the brake of the truck.");
    save("https://empty.example/", "", "short");  // yields no chunk: passed over, no endless retry
    {
      // The inner scope gives the connection back before the checks and the wait that follow.
      auto db = get_db();
      db->execute("INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'x')");
      db->execute(
          "INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, 'https://r.example/', 'Bread', "
          "'Bake bread with flour in the oven.')");
    }
    // The host still holding the model here proves that all three saves returned while the
    // download was unfinished.
    EXPECT_TRUE(host.still_held()) << "a save waited for the download";
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);

    host.release();
    // COUNT(DISTINCT page_id) skips NULLs, so the remote entry's chunk doesn't add to the 2, which
    // stands for the cats and cars pages. The remote entry is checked by the second count.
    ASSERT_TRUE(wait_until(
        [] { return count("SELECT COUNT(DISTINCT page_id) FROM chunks") == 2 && count("SELECT COUNT(*) FROM chunks WHERE remote_page_id IS NOT NULL") == 1; },
        30s));
    const auto hits = embeddings::semantic_search("kitten", 10);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].page_id, cats);
    EXPECT_EQ(embeddings::semantic_search("car engine", 10).at(0).page_id, cars);
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Read after the embedder's scope has ended, so the output is complete. One occurrence of each
  // message means the download was neither repeated nor announced twice.
  EXPECT_EQ(occurrences(printed, "Downloading the embedding model "), 1u) << printed;
  EXPECT_EQ(occurrences(printed, "Embedding model downloaded.\n"), 1u) << printed;
  EXPECT_EQ(host.requests(), 3u);
}

TEST_F(BackgroundEmbedderTest, WaitsUntilSemanticSearchIsTurnedOn) {
  set_setting("semantic_search", "0");
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  {
    BackgroundEmbedder embedder(10ms);
    // Twenty times the 10 ms handed to the embedder, which gives it room to act wrongly if it
    // ignored the setting.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0) << "semantic search is off";
    EXPECT_FALSE(embeddings::model_loaded());
    set_setting("semantic_search", "1");  // as the settings page stores it
    ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(page)) == 1; }, 30s));
  }
}

TEST_F(BackgroundEmbedderTest, CatchUpLeavesPagesThatChangedOrGotChunksMeanwhile) {
  // The cursor moves past every page looked at, the embedded and the empty ones alike.
  const auto a = testing::insert_page("https://a.example/", "Cats", "Cats and kittens are lovely pets.");
  const auto empty = testing::insert_page("https://b.example/", "", "tiny");
  const auto c = testing::insert_page("https://c.example/", "Bread", "Bake bread with flour in the oven.");
  auto db = get_db();
  // This page has its chunk before the catch-up starts, so the pass must skip it. The chunk's id
  // is kept to tell an untouched chunk from one deleted and written again.
  embeddings::store_embeddings(c, "Bread", "Bake bread with flour in the oven.", *db);
  const auto c_chunk = count("SELECT id FROM chunks WHERE page_id = " + std::to_string(c));
  std::int64_t after = 0;
  // The result counts pages looked at, not pages embedded: the first page gets a chunk, the "tiny"
  // one gets none, and both count. The cursor then stops at the "tiny" page's id, because the
  // third page already had chunks and was not looked at.
  EXPECT_EQ(embeddings::embed_pages_without_chunks(*db, &after, 10), 2u);
  EXPECT_EQ(after, empty);
  // The "tiny" page still has no chunks, but its id is not past the cursor, so it isn't taken
  // again. Without the cursor it would come back in each pass.
  EXPECT_EQ(embeddings::embed_pages_without_chunks(*db, &after, 10), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(a)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(empty)), 0);
  EXPECT_EQ(count("SELECT id FROM chunks WHERE page_id = " + std::to_string(c)), c_chunk) << "its own chunks stay";
  EXPECT_EQ(embeddings::_index_size(), 2u);
}

TEST_F(BackgroundEmbedderTest, TriesAgainLaterAPageWhoseEmbeddingFailedWhileTheModelWasLoaded) {
  // Atomic because the embedder may read the clock from its own thread while the test moves it.
  std::atomic<int> minutes{0};
  // The retry clock stands still until the test changes the minutes, so a pause can't run out by
  // itself on a slow machine.
  embeddings::page_embed_retries().set_clock(
      [&] { return std::chrono::steady_clock::time_point{} + minutes.load() * std::chrono::minutes(1); });
  const auto bread = testing::insert_page("https://bread.example/", "Bread", "Bake bread with flour in the oven.");
  BackgroundEmbedder embedder(10ms);
  ASSERT_TRUE(wait_until([&] { return count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(bread)) == 1; }, 30s));
  // The catch-up must be over before the next page is inserted. Otherwise it could embed that page
  // itself and the retry would go untested.
  ASSERT_TRUE(wait_until([] { return !catch_up_progress().running; }, 30s));
  std::this_thread::sleep_for(100ms);  // the pass over remote entries (none) ends

  // Saved once the catch-up is over, while another writer holds the database: the page's
  // vectors cannot be written.
  const auto cats = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  const std::string cats_chunks = "SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(cats);
  {
    auto db = get_db();
    // With the short timeout the blocked write fails after about 50 ms. It is raised again below
    // before the pooled connection is given back, so a later user doesn't inherit it.
    db->set_busy_timeout(50);
    auto blocker = get_db();
    blocker->exec("BEGIN IMMEDIATE");
    EXPECT_ANY_THROW(embeddings::store_embeddings(cats, "Cats", "Cats and kittens are lovely pets.", *db));
    // The write lock is released before the 200 ms wait, so a count of 0 after it is due to the
    // retry pause and not to a blocked write.
    blocker->rollback();
    db->set_busy_timeout(10000);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(cats_chunks), 0) << "tried again before its pause";
  // One minute on the retry clock ends the pause, and the page gets its chunk without another call
  // from the test.
  minutes = 1;
  EXPECT_TRUE(wait_until([&] { return count(cats_chunks) == 1; }, 30s));
  EXPECT_EQ(embeddings::page_embed_retries().counts().failed, 0u);
}

TEST_F(BackgroundEmbedderTest, CountsWhatTheCatchUpHasLeft) {
  for (int i = 0; i < 40; ++i) {
    testing::insert_page("https://p" + std::to_string(i) + ".example/", "Bread", "Bake bread with flour in the oven.");
  }
  embeddings::_get_session();
  auto blocker = get_db();
  blocker->exec("BEGIN IMMEDIATE");  // the first batch waits at its write
  {
    BackgroundEmbedder embedder(10ms);
    ASSERT_TRUE(wait_until([] { return catch_up_progress().running; }, 30s));
    // Taken while the blocker still holds the write lock: no batch can have been stored, so 0 of
    // 40 is certain and not a matter of timing.
    const CatchUpProgress progress = catch_up_progress();
    EXPECT_EQ(progress.pages_total, 40);
    EXPECT_EQ(progress.pages_done, 0);
    blocker->rollback();
    ASSERT_TRUE(wait_until([] { return count("SELECT COUNT(DISTINCT page_id) FROM chunks") == 40; }, 30s));
    // The last chunks can be visible shortly before the catch-up reports its end, so that is
    // waited for separately.
    ASSERT_TRUE(wait_until([] { return !catch_up_progress().running; }, 30s));
  }
  EXPECT_EQ(catch_up_progress().pages_total, 0);
}

}  // namespace
}  // namespace murelin::db
