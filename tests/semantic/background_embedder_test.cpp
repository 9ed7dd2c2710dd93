// The background embedder: downloads a missing model without anyone waiting for it, and embeds
// the pages and remote entries stored without vectors meanwhile.
#include "library/background_embedder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "library/index.h"
#include "semantic/catch_up.h"
#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "support/model_host.h"

namespace murelin::db {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::int64_t count(const std::string& sql) { return get_db()->query_int(sql).value_or(-1); }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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
      auto db = get_db();
      db->execute("INSERT INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'x')");
      db->execute(
          "INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (1, 'https://r.example/', 'Bread', "
          "'Bake bread with flour in the oven.')");
    }
    EXPECT_TRUE(host.still_held()) << "a save waited for the download";
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);

    host.release();
    ASSERT_TRUE(wait_until(
        [] { return count("SELECT COUNT(DISTINCT page_id) FROM chunks") == 2 && count("SELECT COUNT(*) FROM chunks WHERE remote_page_id IS NOT NULL") == 1; },
        30s));
    const auto hits = embeddings::semantic_search("kitten", 10);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].page_id, cats);
    EXPECT_EQ(embeddings::semantic_search("car engine", 10).at(0).page_id, cars);
  }
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(printed, "Downloading the embedding model "), 1u) << printed;
  EXPECT_EQ(occurrences(printed, "Embedding model downloaded.\n"), 1u) << printed;
  EXPECT_EQ(host.requests(), 3u);
}

TEST_F(BackgroundEmbedderTest, WaitsUntilSemanticSearchIsTurnedOn) {
  set_setting("semantic_search", "0");
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  {
    BackgroundEmbedder embedder(10ms);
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
  embeddings::store_embeddings(c, "Bread", "Bake bread with flour in the oven.", *db);
  const auto c_chunk = count("SELECT id FROM chunks WHERE page_id = " + std::to_string(c));
  std::int64_t after = 0;
  EXPECT_EQ(embeddings::embed_pages_without_chunks(*db, &after, 10), 2u);
  EXPECT_EQ(after, empty);
  EXPECT_EQ(embeddings::embed_pages_without_chunks(*db, &after, 10), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(a)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(empty)), 0);
  EXPECT_EQ(count("SELECT id FROM chunks WHERE page_id = " + std::to_string(c)), c_chunk) << "its own chunks stay";
  EXPECT_EQ(embeddings::_index_size(), 2u);
}

}  // namespace
}  // namespace murelin::db
