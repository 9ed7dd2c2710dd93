#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }

std::int64_t insert_remote(const std::string& title, const std::string& note) {
  auto db = db::get_db();
  db->execute("INSERT OR IGNORE INTO subscriptions (dest_hash, name) VALUES ('00112233445566778899aabbccddeeff', 'x')");
  const auto sub = db->query_int("SELECT id FROM subscriptions").value();
  db->execute("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, ?)", sub,
              "https://r.example/" + title + note, title, note);
  return db->last_insert_rowid();
}

class ChunkStoreTest : public testing::SemanticTest {};

TEST_F(ChunkStoreTest, SavingAPageReplacesItsChunksAndLeavesStaleLabels) {
  const std::string body = "Cats and kittens are lovely pets that purr.\n\nA kitten chases the dog around the kitchen.";
  const auto page = testing::insert_page("https://cats.example/", "Cats", body);
  auto db = db::get_db();
  store_embeddings(page, "Cats", body, *db);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = 1"), 2);
  EXPECT_EQ(db->query_text("SELECT chunk_text FROM chunks WHERE chunk_index = 0"),
            "Cats: Cats and kittens are lovely pets that purr.");
  EXPECT_EQ(count("SELECT MIN(length(embedding)) FROM chunks"), 1536);
  EXPECT_EQ(_index_size(), 2u);

  store_embeddings(page, "Cats", body, *db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
  EXPECT_EQ(count("SELECT MIN(id) FROM chunks"), 3);  // new rows, new ids
  EXPECT_EQ(_index_size(), 4u);                      // the first save's labels are stale
  auto hits = semantic_search("kitten", 10, &*db);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, page);

  // A page that yields no chunk keeps what it had.
  store_embeddings(page, "", "short", *db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
}

TEST_F(ChunkStoreTest, PendingWritesOfTheCallerAreCommittedWithTheChunks) {
  auto db = db::get_db();
  db->begin();
  db->execute("INSERT INTO pages (url, title, body) VALUES ('https://x.example/', 'Ovens', 'Baking bread in the oven.')");
  const auto page = db->last_insert_rowid();
  store_embeddings(page, "Ovens", "Baking bread in the oven.", *db);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages"), 1);
}

TEST_F(ChunkStoreTest, RemoteEntriesGetOneVectorOfTitleAndNote) {
  auto db = db::get_db();
  struct Case {
    std::string title, note, stored;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Guitars", "", "Guitars"},
      {"Guitars", "chords and songs", "Guitars: chords and songs"},
      {" ", "", ""},
  };
  for (const auto& c : cases) {
    const auto id = insert_remote(c.title, c.note);
    store_remote_embeddings(id, c.title, c.note, *db);
    auto text = db->query_text("SELECT chunk_text FROM chunks WHERE remote_page_id = ?", id);
    EXPECT_EQ(text.value_or(""), c.stored) << c.title << "|" << c.note;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id IS NULL AND chunk_index = 0"), 2);
  // Remote vectors fill neighbour places but never come back as pages.
  EXPECT_TRUE(semantic_search("guitar songs", 10, &*db).empty());
}

TEST_F(ChunkStoreTest, ReindexReportsProgressAndEmbedsEverything) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"Cats", "Cats and kittens are lovely pets."},
      {"Cars", "A car engine and its brake."},
      {"Space", "Planets orbit a star in the galaxy."},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    testing::insert_page("https://p" + std::to_string(i) + ".example/", pages[i].first, pages[i].second);
  }
  insert_remote("Guitars", "chords");
  {
    auto db = db::get_db();
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'old', zeroblob(1536))");
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  reindex_all(nullptr, [&](std::int64_t current, std::int64_t total) { progress.emplace_back(current, total); });
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE remote_page_id IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE chunk_text = 'old'"), 0);
  EXPECT_EQ(_index_size(), 4u);  // rebuilt: no stale labels left
  auto hits = semantic_search("rocket telescope", 3);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].page_id, 3);
}

TEST_F(ChunkStoreTest, SearchesKeepWorkingWhileAReindexRuns) {
  const char* topics[] = {"Cats and kittens are lovely pets.", "A car engine and its brake.",
                          "Bake bread with flour in the oven.", "Planets orbit a star in the galaxy."};
  for (int i = 0; i < 40; ++i) {
    const auto id = testing::insert_page("https://p" + std::to_string(i) + ".example/", "Page", topics[i % 4]);
    auto db = db::get_db();
    store_embeddings(id, "Page", topics[i % 4], *db);
  }
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::thread reader([&] {
    while (!done) {
      // While the pages are embedded again, a search sees whatever part of them is stored so far
      // (it may rank other topics while few cat pages are back), but only pages that exist.
      for (const auto& hit : semantic_search("kitten", 5)) {
        EXPECT_GE(hit.page_id, 1);
        EXPECT_LE(hit.page_id, 40);
      }
      ++searches;
    }
  });
  reindex_all();
  done = true;
  reader.join();
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT page_id) FROM chunks"), 40);
  EXPECT_EQ(_index_size(), 40u);
  EXPECT_EQ(semantic_search("kitten", 10).size(), 10u);
  for (const auto& hit : semantic_search("kitten", 5)) EXPECT_EQ((hit.page_id - 1) % 4, 0) << hit.page_id;
}

TEST_F(ChunkStoreTest, EmbeddingFailuresDeleteNothing) {
  auto db = db::get_db();
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db);
  testing::reset_semantic_state();
  std::filesystem::remove_all(model_dir());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(store_embeddings(page, "Cats", "Other text about a kitten and a dog.", *db));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_ANY_THROW(reindex_all(&*db));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 0);  // the reindex cleared the table first
}

}  // namespace
}  // namespace murelin::embeddings
