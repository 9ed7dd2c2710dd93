#include "app/preload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "library/index.h"

#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"
#include "support/model_host.h"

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
      {nullptr, "1", "Semantic search ready (with reranker).\n"},  // absent counts as on
      {"0", "1", "Semantic search disabled.\n"},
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
  // A new user has no semantic_search row: saving counts it as on, and so must the start.
  for (const char* stored : {static_cast<const char*>(nullptr), "1"}) {
    SCOPED_TRACE(stored ? stored : "absent");
    {
      auto db = db::get_db();
      db->execute("DELETE FROM settings WHERE key = 'semantic_search'");
      db->execute("DELETE FROM pages");
    }
    std::filesystem::remove(embeddings::index_file_path());
    if (stored) db::set_setting("semantic_search", stored);
    const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
    {
      auto db = db::get_db();
      embeddings::store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db);
    }
    testing::reset_semantic_state();  // as after a restart: rows stored, no index in memory
    EXPECT_TRUE(embeddings::semantic_search("kitten").empty());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_preload(), "Semantic search ready.\n");
    ::testing::internal::GetCapturedStderr();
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
    testing::reset_semantic_state();
  }
}

TEST_F(PreloadTest, SavesDuringTheModelDownloadDoNotWaitForIt) {
  db::set_setting("semantic_search", "1");
  std::filesystem::remove_all(embeddings::model_dir());
  testing::ModelHost::Options options;
  options.files = testing::fixture_models_dir() + "/embedder";
  options.hold_model = true;
  testing::ModelHost host(options);
  testing::ScopedEnv endpoint("HF_ENDPOINT", host.url());
  std::thread preload(_preload_embeddings);
  ASSERT_TRUE(host.wait_until_held(std::chrono::seconds(30)));

  // The download is half-way and stays so until released: a save that waited for it would
  // never return. It stores the page at once, without vectors.
  db::PageContent content;
  content.title = "Cats";
  content.body = "Cats and kittens are lovely pets.";
  EXPECT_EQ(db::store_fetched_page("https://cats.example/", content, ""), "Cats");
  EXPECT_TRUE(host.still_held()) << "the save waited for the download";
  // A search answers by full text meanwhile: no vectors, no model needed.
  EXPECT_TRUE(embeddings::semantic_search("kitten").empty());
  auto db = db::get_db();
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM pages").value_or(0), 1);
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM chunks").value_or(0), 0);

  host.release();
  preload.join();
  EXPECT_NO_THROW(embeddings::_get_session());  // downloaded and loaded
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
