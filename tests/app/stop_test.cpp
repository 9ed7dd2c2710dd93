// The orderly stop: SIGTERM or SIGINT right after the vector index was rebuilt writes it, so
// the next start loads it instead of rebuilding; the process still ends by the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "app/crash_support.h"
#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "store/db.h"
#include "support/murelin_process.h"

namespace murelin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stores pages chunks of random unit vectors (no model needed to write them).
void store_random_chunks(int count) {
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  auto db = db::get_db();
  db->begin();
  db->execute("INSERT INTO pages (url, title, body) VALUES ('https://p.example/', 'page', 'body')");
  const std::int64_t page = db->last_insert_rowid();
  for (int i = 0; i < count; ++i) {
    std::vector<float> vector(embeddings::DIMS);
    for (float& x : vector) x = normal(random);
    auto insert = db->prepare("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'c', ?)");
    insert.bind_all(page, static_cast<std::int64_t>(i));
    insert.bind_blob(3, vector.data(), vector.size() * sizeof(float));
    insert.run();
  }
  db->commit();
}

TEST(StopTest, StopSignalWritesTheRebuiltIndexBeforeTheProcessEnds) {
  crash::Home home;
  crash::install_fixture_embedder(home.path());
  crash::set_setting(home.path(), "semantic_search", "1");
  crash::at_home(home.path(), [] { store_random_chunks(300); });
  const fs::path index_file = fs::path(home.path()) / ".murelin/index.db.hnsw";
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    fs::remove(index_file);
    testing::MurelinProcess::Options options;
    options.home = home.path();
    options.wait_until_running = false;
    testing::MurelinProcess process(options);
    // No index file: the start rebuilt the index, and the saver waits for its quiet time.
    ASSERT_TRUE(process.wait_for_line("Semantic search ready.", 60s));
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(process.pid(), signal_number), 0);
    EXPECT_EQ(process.wait_exit(20s), -1);  // ended by the signal, as without the handler
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 12s);
    ASSERT_TRUE(fs::exists(index_file));
    crash::at_home(home.path(), [&] {
      std::string why;
      EXPECT_TRUE(embeddings::load_index(index_file, embeddings::database_id(), &why)) << why;
    });
  }
}

}  // namespace
}  // namespace murelin::app
