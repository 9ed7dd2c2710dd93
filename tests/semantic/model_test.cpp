/*
 * Runs embed on the generated fixture model and checks what callers rely on: row counts, unit
 * length, the query prefix, half precision and loading. Each test starts with the model files
 * installed and no session loaded, which lets some of them remove or break the files first. The
 * similarity limits belong to this model.
 */
#include "semantic/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "semantic/float16.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

namespace fs = std::filesystem;

// The cosine, when both rows have unit length. Summing in double keeps rounding well below the
// tolerances used here.
double dot(const Matrix& a, std::size_t i, const Matrix& b, std::size_t j) {
  double sum = 0;
  for (std::size_t c = 0; c < DIMS; ++c) sum += static_cast<double>(a.row(i)[c]) * b.row(j)[c];
  return sum;
}

class EmbedTest : public testing::SemanticTest {};

// With no model directory and no working download host, embed must return before it looks for a
// model.
TEST_F(EmbedTest, EmptyInputNeedsNoModel) {
  fs::remove_all(model_dir());
  testing::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:9");
  Matrix m = embed({});
  EXPECT_EQ(m.rows, 0u);
  EXPECT_FALSE(m.half);
  EXPECT_FALSE(fs::exists(model_dir()));
}

TEST_F(EmbedTest, RowsAreUnitVectorsThatFollowTheModelsMeaning) {
  Matrix m = embed({"Cats and kittens are lovely pets.", "A kitten sleeps on my cat's fur.",
                    "The car engine needs a new brake.", "\U0001F600"});
  ASSERT_EQ(m.rows, 4u);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_NEAR(dot(m, r, m, r), 1.0, 1e-5);
  EXPECT_GT(dot(m, 0, m, 1), 0.8);
  EXPECT_LT(dot(m, 0, m, 2), 0.3);
  // The fixture gives unknown words a zero vector: an all-zero row stays zero.
  EXPECT_NEAR(dot(m, 3, m, 3), 0.0, 1e-12);
}

TEST_F(EmbedTest, QueriesGetThePrefixAndBatchesMatchSingleTexts) {
  Matrix as_query = embed({"kitten"}, true);
  Matrix prefixed = embed({std::string(QUERY_PREFIX) + "kitten"});
  Matrix plain = embed({"kitten"});
  EXPECT_NEAR(dot(as_query, 0, prefixed, 0), 1.0, 1e-6);
  // Without this, a prefix that had no effect on the vector would pass the check above.
  EXPECT_LT(dot(as_query, 0, plain, 0), 0.999999);

  // 70 texts of different lengths span three runs of 32, each padded to its own longest.
  std::vector<std::string> texts;
  // The run of letters grows from 6 to 42 and starts over: i = 8 gives 12.
  for (int i = 0; i < 70; ++i) texts.push_back(std::string(static_cast<std::size_t>(i % 7 + 1) * 6, 'a') + " cat oven");
  Matrix all = embed(texts);
  ASSERT_EQ(all.rows, 70u);
  // Both ends of the first run, the start of the second and the end of the last, which holds only
  // 6 texts.
  for (int i : {0, 31, 32, 69}) {
    Matrix one = embed({texts[static_cast<std::size_t>(i)]});
    // Dynamic quantisation scales each run as a whole, so a text's vector moves slightly with
    // its run-mates.
    EXPECT_NEAR(dot(all, static_cast<std::size_t>(i), one, 0), 1.0, 5e-3) << i;
  }
}

TEST_F(EmbedTest, CompressionReturnsHalfPrecision) {
  db::set_setting("compress_embeddings", "1");
  Matrix half = embed({"Cats are pets"});
  ASSERT_TRUE(half.half);
  ASSERT_EQ(half.f16.size(), DIMS);
  Matrix wide = _decompress(half);
  double sum = 0;
  for (float v : wide.f32) sum += static_cast<double>(v) * v;
  EXPECT_NEAR(sum, 1.0, 2e-3);
}

// The pairs keep their sessions alive until the comparison, so equal pointers cannot come from a
// reused address.
TEST_F(EmbedTest, ConcurrentFirstCallsLoadOnce) {
  std::vector<ModelPair> pairs(8);
  std::vector<std::thread> threads;
  for (auto& pair : pairs) threads.emplace_back([&pair] { pair = _get_session(); });
  for (auto& t : threads) t.join();
  std::set<Ort::Session*> sessions;
  for (const auto& pair : pairs) sessions.insert(pair.session.get());
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_NE(*sessions.begin(), nullptr);
}

// A failed load must not be remembered: putting the good files back is enough, without a reset.
TEST_F(EmbedTest, AnUnloadableModelPublishesNothing) {
  { std::ofstream(model_dir() + "/model.onnx") << "not a model"; }
  EXPECT_ANY_THROW(embed({"text"}));
  testing::install_embedder();
  EXPECT_EQ(embed({"text"}).rows, 1u);
}

}  // namespace
}  // namespace murelin::embeddings
