// The background import makes the embeddings of the pages it saves: they are made on its fetch
// threads and written in the transaction that stores the page, and join the vector index after
// it. A bookmark whose site does not answer is saved by hand, which needs no page server: the
// test's own network namespace has an address where nothing listens.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "library/import_runner.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "store/import_store.h"
#include "support/private_network.h"

namespace murelin::embeddings {
namespace {

class ImportEmbeddingsTest : public testing::SemanticTest {};

TEST_F(ImportEmbeddingsTest, PagesSavedByAnImportGetTheirChunksAndVectors) {
  // Not 127.0.0.1: an address the private-network guard refuses is never stored by an import.
  constexpr const char* SILENT_HOST = "198.18.0.77";
  std::string why;
  if (!murelin::testing::enter_private_network({SILENT_HOST}, &why)) MURELIN_CANNOT_RUN(why);
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    db::create_import_job(*db, "bookmarks",
                          {{"https://198.18.0.77/cats", "Cats", "Kittens purr on the kitchen chair.", "pets", true}});
    transaction.commit();
  }
  const std::size_t indexed = _index_size();
  {
    db::ImportRunner runner;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!db::get_db()->query_int("SELECT 1 FROM import_jobs WHERE finished IS NOT NULL") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  db::PooledConnection db = db::get_db();
  EXPECT_EQ(db->query_int("SELECT saved FROM import_entries"), 1);
  const auto page = db->query_int("SELECT id FROM pages WHERE url = 'https://198.18.0.77/cats'");
  ASSERT_TRUE(page);
  EXPECT_EQ(db->query_text("SELECT chunk_text FROM chunks WHERE page_id = ? AND chunk_index = 0", *page),
            "Cats: Kittens purr on the kitchen chair.");
  EXPECT_EQ(_index_size(), indexed + 1);
}

}  // namespace
}  // namespace murelin::embeddings
