/*
 * Follows a search from the query to ranked page ids: semantic_search ranks pages by their chunks,
 * hybrid_search fuses that order with a full-text list supplied by the test, and rerank can
 * reorder the result. Pages are stored with or without chunks, so a page can be put into one
 * ranking and kept out of the other. The expected orders depend on the fixture models.
 */
#include "semantic/ranking.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

namespace fs = std::filesystem;

std::vector<std::int64_t> ids_of(const std::vector<std::pair<std::int64_t, std::string>>& result) {
  std::vector<std::int64_t> ids;
  for (const auto& entry : result) ids.push_back(entry.first);
  return ids;
}

// Saves a page with its chunks; returns its id.
std::int64_t save(const std::string& title, const std::string& body) {
  // Lives across the tests in the process, so no two pages saved here share a url.
  static int n = 0;
  const auto id = testing::insert_page("https://p" + std::to_string(++n) + ".example/", title, body);
  auto db = db::get_db();
  store_embeddings(id, title, body, *db);
  return id;
}

class RankingTest : public testing::SemanticTest {};

// With an empty index the full-text ids pass straight through, cut to the limit: {7, 3, 5} at 2
// gives {7, 3}. They have no page rows, which does not matter while nothing is reranked.
TEST_F(RankingTest, NoIndexMeansNoResultsAndNoModel) {
  fs::remove_all(model_dir());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  EXPECT_TRUE(semantic_search("kitten").empty());
  EXPECT_EQ(ids_of(hybrid_search("kitten", {7, 3, 5}, 2)), (std::vector<std::int64_t>{7, 3}));
  EXPECT_FALSE(fs::exists(model_dir()));
}

// The first page has several chunks about pets but may appear only once, with the text of its best
// chunk.
TEST_F(RankingTest, SemanticSearchFindsPagesByMeaningOncePerPage) {
  const auto cats = save("Pets", "Cats and kittens are lovely pets.\n\nA kitten and a cat sleep on the fur.\n\n"
                                 "Dogs and puppies are pets too, says the dog.");
  const auto cars = save("Garage", "The car engine and the brake of the truck.");
  const auto bread = save("Kitchen", "Bake bread with flour in the oven.");
  auto hits = semantic_search("kitten", 10);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].page_id, cats);
  EXPECT_EQ(hits[0].chunk_text, "Pets: A kitten and a cat sleep on the fur.");
  EXPECT_GT(hits[0].score, hits[1].score);
  EXPECT_NE(hits[1].page_id, cats);
  auto oven = semantic_search("recipes for the oven", 1);
  ASSERT_EQ(oven.size(), 1u);
  EXPECT_EQ(oven[0].page_id, bread);
  (void)cars;
}

// With ranks from 0 and a constant k, C scores 1/(k+2) + 1/k, A 1/k, and B and D 1/(k+1) each. C
// leads because both rankings hold it, and the tie goes to B, the page from the full-text list.
TEST_F(RankingTest, FusionRanksByReciprocalRankWithStableTies) {
  // Full-text ranking A, B, C; semantic ranking C, D (A and B have no vectors).
  const auto a = testing::insert_page("https://a.example/", "A", "unrelated");
  const auto b = testing::insert_page("https://b.example/", "B", "unrelated");
  const auto c = save("C", "Kittens and cats, a kitten and a cat.");
  const auto d = save("D", "A cat near the car engine and the truck brake.");
  auto sem = semantic_search("kitten", 100);
  ASSERT_EQ(sem.size(), 2u);
  ASSERT_EQ(sem[0].page_id, c);
  auto fused = hybrid_search("kitten", {a, b, c}, 10);
  EXPECT_EQ(ids_of(fused), (std::vector<std::int64_t>{c, a, b, d}));
  EXPECT_EQ(fused[0].second, "C: Kittens and cats, a kitten and a cat.");
  // A came from the full-text list alone, so there is no chunk to quote.
  EXPECT_EQ(fused[1].second, "");
  // Without a full-text ranking: the semantic order, cut to the limit.
  EXPECT_EQ(ids_of(hybrid_search("kitten", {}, 1)), (std::vector<std::int64_t>{c}));
}

// Forty full-text pages and one semantic page make 41 candidates; asking for reranking cuts them
// to 30 although the limit is 100.
TEST_F(RankingTest, WithoutRerankerFilesTheFusedOrderStandsCutAtThirty) {
  std::vector<std::int64_t> bm25;
  for (int i = 0; i < 40; ++i) bm25.push_back(testing::insert_page("https://n" + std::to_string(i) + ".example/", "N", "b"));
  save("Cats", "Cats and kittens are lovely pets.");
  auto result = hybrid_search("kitten", bm25, 100, nullptr, true);
  ASSERT_EQ(result.size(), 30u);
  // The semantic page ties with full-text rank 0 and comes after it; then the rest in order.
  EXPECT_EQ(result[0].first, bm25[0]);
  // The page saved after the forty, so its id is 41 in a fresh table.
  EXPECT_EQ(result[1].first, 41);
  EXPECT_EQ(result[2].first, bm25[1]);
  // The semantic page takes one of the 30 places, so the last goes to full-text entry 28 and not
  // 29.
  EXPECT_EQ(result[29].first, bm25[28]);
  EXPECT_EQ(rerank("q", {"a", "b", "c", "d", "e"}, 3),
            (std::vector<std::pair<std::size_t, double>>{{0, 0.0}, {1, 0.0}, {2, 0.0}}));
}

// None of these pages has vectors, so the fused order is the full-text order and only the reranker
// can bring the cats page to the front. The files arrive between two searches with no reset, so
// their absence must not be remembered.
TEST_F(RankingTest, RerankerReordersTheBestPagesAndIsFoundWhenPlacedLater) {
  const auto cars = testing::insert_page("https://cars.example/", "Cars", "The car engine and the brake.");
  const auto cats = testing::insert_page("https://cats.example/", "Cats", "Kittens and cats are pets.");
  const auto space = testing::insert_page("https://space.example/", "Space", "A rocket to the moon.");
  EXPECT_EQ(ids_of(hybrid_search("kitten", {cars, space, cats}, 10, nullptr, true)),
            (std::vector<std::int64_t>{cars, space, cats}));
  testing::install_reranker();
  EXPECT_EQ(ids_of(hybrid_search("kitten", {cars, space, cats}, 10, nullptr, true)).front(), cats);

  // Equal scores keep document order; the limit cuts.
  auto ranked = rerank("kitten", {"the moon", "cat kitten", "the moon"}, 20);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].first, 1u);
  EXPECT_EQ(ranked[1].first, 0u);
  EXPECT_EQ(ranked[2].first, 2u);
  EXPECT_EQ(ranked[1].second, ranked[2].second);
  EXPECT_EQ(rerank("kitten", {"the moon", "cat kitten"}, 1).size(), 1u);
}

// Covers a reranker that cannot load and candidates that cannot be read. The first keeps the fused
// order, the second gives an empty result.
TEST_F(RankingTest, RerankerTroubleFallsBackToTheFusedOrder) {
  const auto a = testing::insert_page("https://a.example/", "A", "The car engine.");
  const auto b = testing::insert_page("https://b.example/", "B", "Kittens and cats.");
  fs::create_directories(reranker_dir());
  { std::ofstream(reranker_dir() + "/model.onnx") << "broken"; }
  // A good tokenizer beside the broken model leaves the model as the only cause of failure.
  fs::copy_file(testing::fixture_models_dir() + "/cross-encoder/tokenizer.json", reranker_dir() + "/tokenizer.json");
  EXPECT_EQ(ids_of(hybrid_search("kitten", {a, b}, 10, nullptr, true)), (std::vector<std::int64_t>{a, b}));
  // Fused ids without page rows give nothing to rerank: the empty list, tail and all.
  std::vector<std::int64_t> missing;
  // Ids 1000 to 1024, far above the two rows inserted here.
  for (int i = 0; i < 25; ++i) missing.push_back(1000 + i);
  EXPECT_TRUE(hybrid_search("kitten", missing, 10, nullptr, true).empty());
}

}  // namespace
}  // namespace murelin::embeddings
