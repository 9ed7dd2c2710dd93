/*
 * Checks how chunk vectors of pages and remote entries are written to SQLite, replaced, searched
 * and rebuilt. Tests insert the source rows first, then pass the new id and the same text to the
 * store functions, and compare two views of the result: the rows in chunks and the label count of
 * the search index. The two may differ, because replacing or deleting rows leaves old labels in
 * the index until reindex_all rebuilds it. The failure tests store a vector while the model works,
 * then break the model and require that the row is still there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

// Reads through its own database handle, so it sees what other handles have committed, not their
// pending writes. A query without a value gives -1, which no expected count can equal.
std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }

// The foreign key comes from the subscriptions table, so a row is put there before the remote
// page. The returned id belongs to the last insert on this handle, so no other insert may come
// after the remote_pages one.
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
  // 1536 bytes are 384 floats of four bytes each, so the smallest blob shows that no vector was
  // stored in a shorter form.
  EXPECT_EQ(count("SELECT MIN(length(embedding)) FROM chunks"), 1536);
  EXPECT_EQ(_index_size(), 2u);

  store_embeddings(page, "Cats", body, *db);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
  // The first save took ids 1 and 2. A minimum of 3 proves that both rows were replaced and that
  // neither id was used again.
  EXPECT_EQ(count("SELECT MIN(id) FROM chunks"), 3);  // new rows, new ids
  EXPECT_EQ(_index_size(), 4u);                      // the first save's labels are stale
  auto hits = semantic_search("kitten", 10, &*db);
  // The index holds four labels here, two stale and two from chunks of the same page, yet the
  // search must merge them into a single hit for that page.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, page);

  // A page that yields no chunk keeps what it had.
  store_embeddings(page, "", "short", *db);
  // The five-character body is below the 20-character minimum for a paragraph and there is no
  // title to fall back on, so the two earlier rows must survive.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
}

// store_embeddings ends a transaction its caller has opened, so the caller cannot roll back its
// own earlier writes after the call.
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
    // An entry without a row reads as an empty string, so the blank cases pass only if nothing
    // with text was stored for them.
    EXPECT_EQ(text.value_or(""), c.stored) << c.title << "|" << c.note;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id IS NULL AND chunk_index = 0"), 2);
  // Remote vectors fill neighbour places but never come back as pages.
  EXPECT_TRUE(semantic_search("guitar songs", 10, &*db).empty());
}

// The test model quantises coarsely: one text's vector in a run of 32 and alone differ by a
// cosine of about 0.995.
constexpr double MIN_COSINE = 0.99;

TEST_F(ChunkStoreTest, RemoteEntriesStoredInRunsMatchOneByOne) {
  // 40 entries: a full run of 32 and a shorter one, texts of different lengths, one blank.
  std::vector<RemoteEntryText> entries;
  // Titles are the same length or nearly so, while notes grow with i: entry 8 gets eight letters
  // before the fixed words. Each multiple of 3 has a title only.
  for (int i = 0; i < 40; ++i) {
    const std::string title = i == 7 ? "" : "Site " + std::to_string(i);
    const std::string note = i % 3 == 0 ? "" : std::string(static_cast<std::size_t>(i), 'n') + " notes about songs";
    // 7 % 3 is 1, so entry 7 would still have a note. It is cleared in both the row and the entry,
    // which leaves 39 of the 40 entries with something to embed.
    entries.push_back({insert_remote(title, i == 7 ? "" : note), title, i == 7 ? "" : note});
  }
  // Sorting by remote_page_id lets the two result sets be compared index by index. The blob is
  // copied at once because SQLite's pointer is valid only until the statement steps again.
  auto rows = [] {
    std::vector<std::tuple<std::int64_t, std::string, std::vector<std::uint8_t>>> out;
    auto db = db::get_db();
    auto stmt = db->prepare("SELECT remote_page_id, chunk_text, embedding FROM chunks ORDER BY remote_page_id");
    while (stmt.step()) {
      const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), 2));
      out.emplace_back(stmt.column_int(0), stmt.column_text(1),
                       std::vector<std::uint8_t>(blob, blob + sqlite3_column_bytes(stmt.handle(), 2)));
    }
    return out;
  };
  auto db = db::get_db();
  for (const auto& e : entries) store_remote_embeddings(e.remote_page_id, e.title, e.note, *db);
  const auto one_by_one = rows();
  ASSERT_EQ(one_by_one.size(), 39u);
  // Taken before the rows are deleted, since the delete does not shrink the index: the batch must
  // add 39 labels on top of these.
  const std::size_t labels = _index_size();
  db->execute("DELETE FROM chunks");

  // The return value counts stored vectors, not entries passed in, so the blank entry is left out.
  EXPECT_EQ(store_remote_embeddings_batch(entries, *db), 39u);
  EXPECT_FALSE(db->in_transaction());
  const auto in_runs = rows();
  ASSERT_EQ(in_runs.size(), one_by_one.size());
  // Same rows and texts. The vectors agree to within the model's quantisation: its dynamic
  // quantisation takes one scale per model run, so a text's vector depends slightly on the
  // texts that share its run (as for the chunks of a page).
  for (std::size_t r = 0; r < in_runs.size(); ++r) {
    EXPECT_EQ(std::get<0>(in_runs[r]), std::get<0>(one_by_one[r]));
    EXPECT_EQ(std::get<1>(in_runs[r]), std::get<1>(one_by_one[r]));
    const auto& a = std::get<2>(in_runs[r]);
    const auto& b = std::get<2>(one_by_one[r]);
    // The loop below reads DIMS floats from each blob without further checks, so a wrong size has
    // to stop the test here.
    ASSERT_EQ(a.size(), DIMS * sizeof(float));
    ASSERT_EQ(b.size(), DIMS * sizeof(float));
    // The plain dot product stands for the cosine, which holds only for vectors of length one.
    double dot = 0;
    for (std::size_t c = 0; c < DIMS; ++c) {
      float x, y;
      // The blob is a byte array, so each float is copied out instead of being read through a cast
      // pointer. With c = 2 this takes bytes 8 to 11.
      std::memcpy(&x, a.data() + c * sizeof x, sizeof x);
      std::memcpy(&y, b.data() + c * sizeof y, sizeof y);
      dot += static_cast<double>(x) * y;
    }
    EXPECT_GT(dot, MIN_COSINE) << std::get<1>(in_runs[r]);
  }
  EXPECT_EQ(_index_size(), labels + 39);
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
    // A planted row with an all-zero vector for page 1. It has to disappear, which shows that a
    // reindex replaces existing chunks and does not just fill gaps.
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 'old', zeroblob(1536))");
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  reindex_all(nullptr, [&](std::int64_t current, std::int64_t total) { progress.emplace_back(current, total); });
  // Progress counts pages only: the remote entry is embedded as well, but the total stays 3. The
  // index then holds 3 + 1 = 4 labels.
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
    // Topics repeat every four pages, so the cat pages are ids 1, 5, 9 up to 37, ten in all. The
    // checks after the reindex rely on this pattern.
    const auto id = testing::insert_page("https://p" + std::to_string(i) + ".example/", "Page", topics[i % 4]);
    auto db = db::get_db();
    store_embeddings(id, "Page", topics[i % 4], *db);
  }
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  // The reader uses done and searches by reference, so it must be joined before they go out of
  // scope. The flag is set only after reindex_all returns, which keeps searches running for the
  // whole rebuild.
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
  // One label per page: without a rebuild the 40 labels of the first pass would still be counted.
  EXPECT_EQ(_index_size(), 40u);
  EXPECT_EQ(semantic_search("kitten", 10).size(), 10u);
  // Ten cat pages compete for five places, so a hit on any other topic means the ranking is wrong.
  for (const auto& hit : semantic_search("kitten", 5)) EXPECT_EQ((hit.page_id - 1) % 4, 0) << hit.page_id;
}

TEST_F(ChunkStoreTest, EmbeddingFailuresDeleteNothing) {
  auto db = db::get_db();
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db);
  // The vector above needed a working model. The state is reset before the files go, so that the
  // next call has to load the model again instead of using one already in memory.
  testing::reset_semantic_state();
  std::filesystem::remove_all(model_dir());
  // Points the download at a local port that is expected to refuse, so the missing files cannot be
  // fetched from the public hub.
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  ::testing::internal::CaptureStdout();
  EXPECT_ANY_THROW(store_embeddings(page, "Cats", "Other text about a kitten and a dog.", *db));
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_ANY_THROW(reindex_all(&*db));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 1);  // the model could not be loaded: nothing cleared
}

TEST_F(ChunkStoreTest, AReindexWhoseModelCannotBeLoadedKeepsEveryVector) {
  struct Case {
    const char* name;
    std::function<void()> break_model;
  };
  const std::vector<Case> cases = {
      {"files missing, host refusing", [] { std::filesystem::remove_all(model_dir()); }},
      {"files there but not a model",
       [] {
         // The files stay in place, so this case fails when they are read as a model and not when
         // they are downloaded.
         for (const char* name : {"model.onnx", "tokenizer.json"}) {
           std::ofstream(std::filesystem::path(model_dir()) / name, std::ios::trunc) << "not a model";
         }
       }},
  };
  for (const auto& c : cases) {
    testing::reset_semantic_state();
    // Puts back a usable model, which the case before has destroyed. Each case needs one to store
    // its vector before break_model runs.
    testing::install_embedder();
    auto db = db::get_db();
    db->execute("DELETE FROM pages");
    const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
    store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db);
    testing::reset_semantic_state();
    c.break_model();
    testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
    std::vector<std::int64_t> progress;
    EXPECT_ANY_THROW(reindex_all(&*db, [&](std::int64_t current, std::int64_t) { progress.push_back(current); }))
        << c.name;
    // No progress call may come before the failure: the model has to load before the first page is
    // handled and before anything is cleared.
    EXPECT_TRUE(progress.empty()) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE page_id = " + std::to_string(page)), 1) << c.name;
  }
}

}  // namespace
}  // namespace murelin::embeddings
