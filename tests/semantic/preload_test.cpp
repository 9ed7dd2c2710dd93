#include "app/preload.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"

namespace murelin::app {
namespace {

class PreloadTest : public testing::SemanticTest {
 protected:
  std::string run_preload() {
    ::testing::internal::CaptureStdout();
    _preload_embeddings();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(PreloadTest, PrintsOneLineForEachSetting) {
  struct Case {
    const char* semantic;
    const char* reranker;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {nullptr, "1", "Semantic search disabled.\n"},
      {"0", nullptr, "Semantic search disabled.\n"},
      {"1", nullptr, "Semantic search ready.\n"},
      {"1", "0", "Semantic search ready.\n"},
      {"1", "1", "Semantic search ready (with reranker).\n"},  // also without reranker files
  };
  for (const auto& c : cases) {
    {
      auto db = db::get_db();
      db->execute("DELETE FROM settings");
    }
    if (c.semantic) db::set_setting("semantic_search", c.semantic);
    if (c.reranker) db::set_setting("use_reranker", c.reranker);
    EXPECT_EQ(run_preload(), c.printed);
  }
}

TEST_F(PreloadTest, BuildsTheIndexFromStoredChunksSoOldPagesAreFound) {
  db::set_setting("semantic_search", "1");
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  {
    auto db = db::get_db();
    embeddings::store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db);
  }
  testing::reset_semantic_state();  // as after a restart: rows stored, no index in memory
  EXPECT_TRUE(embeddings::semantic_search("kitten").empty());
  EXPECT_EQ(run_preload(), "Semantic search ready.\n");
  auto hits = embeddings::semantic_search("kitten");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, page);

  // With a matching index file the next start loads it instead, and says the same.
  ASSERT_TRUE(embeddings::save_index(embeddings::index_file_path(), embeddings::database_id()));
  testing::reset_semantic_state();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_preload(), "Semantic search ready.\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  hits = embeddings::semantic_search("kitten");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].page_id, page);
}

TEST_F(PreloadTest, ReportsFailuresWithoutThrowing) {
  db::set_setting("semantic_search", "1");
  std::filesystem::remove_all(embeddings::model_dir());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  const std::string printed = run_preload();
  EXPECT_NE(printed.find("\nSemantic search unavailable: Download of onnx/model_quantized.onnx"), std::string::npos)
      << printed;
  EXPECT_TRUE(embeddings::_index_is_empty());
}

}  // namespace
}  // namespace murelin::app
