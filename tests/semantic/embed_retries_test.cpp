// Pages whose embedding failed while the model was loaded: tried again later, each time after a
// longer pause, up to a limit.
#include "semantic/embed_retries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "semantic/catch_up.h"
#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

TEST(EmbedRetriesTest, PausesDoubleAfterEachFailureUpToTheLimit) {
  Time now{};
  EmbedRetries retries([&] { return now; });
  // After failure n the page is due once 1, 2, 4, 8, 16 minutes have passed; after the sixth, never.
  const std::chrono::minutes pauses[] = {1min, 2min, 4min, 8min, 16min};
  for (std::chrono::minutes pause : pauses) {
    retries.failed(7, "busy");
    now += pause - 1s;
    EXPECT_TRUE(retries.due().empty()) << pause.count();
    now += 1s;
    EXPECT_EQ(retries.due(), std::vector<std::int64_t>{7}) << pause.count();
    EXPECT_EQ(retries.counts().given_up, 0u);
  }
  retries.failed(7, "still busy");
  now += 24h;
  EXPECT_TRUE(retries.due().empty());
  EXPECT_EQ(retries.counts().failed, 1u);
  EXPECT_EQ(retries.counts().given_up, 1u);
  EXPECT_EQ(retries.counts().last_reason, "still busy");
  retries.succeeded(7);
  EXPECT_EQ(retries.counts().failed, 0u);
}

class RetryFailedPagesTest : public testing::SemanticTest {};

TEST_F(RetryFailedPagesTest, APageThatFailedWhileTheModelWasLoadedIsEmbeddedLater) {
  Time now{};
  page_embed_retries().set_clock([&] { return now; });
  _get_session();
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  auto db = db::get_db();
  db->set_busy_timeout(50);
  auto count = [&] { return db->query_int("SELECT COUNT(*) FROM chunks WHERE page_id = ?", page).value_or(-1); };
  {
    // Another writer holds the database: the page's chunks cannot be written.
    auto blocker = db::get_db();
    blocker->exec("BEGIN IMMEDIATE");
    EXPECT_ANY_THROW(store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db));
    EXPECT_EQ(page_embed_retries().counts().failed, 1u);
    EXPECT_EQ(retry_failed_pages(*db), 0u) << "not due before its pause";
    now += 1min;
    EXPECT_EQ(retry_failed_pages(*db), 1u);  // still held: fails again, with a longer pause
    now += 1min;
    EXPECT_EQ(retry_failed_pages(*db), 0u);
    blocker->rollback();
  }
  now += 1min;
  EXPECT_EQ(retry_failed_pages(*db), 1u);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(page_embed_retries().counts().failed, 0u);
  EXPECT_EQ(semantic_search("kitten", 5).at(0).page_id, page);
  db->set_busy_timeout(10000);
}

TEST_F(RetryFailedPagesTest, FailuresWithoutTheModelAreNotThePagesOwn) {
  // Nothing loaded and no files: the catch-up after the model's load embeds such pages.
  std::filesystem::remove_all(model_dir());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  const auto page = testing::insert_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets.");
  auto db = db::get_db();
  EXPECT_ANY_THROW(store_embeddings(page, "Cats", "Cats and kittens are lovely pets.", *db));
  EXPECT_EQ(page_embed_retries().counts().failed, 0u);
}

}  // namespace
}  // namespace murelin::embeddings
