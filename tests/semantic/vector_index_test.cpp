#include "semantic/testing.h"
#include "semantic/vector_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/semantic_fixture.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

Matrix random_unit_rows(std::size_t rows, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  Matrix m;
  m.rows = rows;
  m.f32.resize(rows * DIMS);
  for (std::size_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (std::size_t c = 0; c < DIMS; ++c) {
      float v = normal(rng);
      m.f32[r * DIMS + c] = v;
      sum += static_cast<double>(v) * v;
    }
    for (std::size_t c = 0; c < DIMS; ++c) m.f32[r * DIMS + c] /= static_cast<float>(std::sqrt(sum));
  }
  return m;
}

std::vector<std::int64_t> id_range(std::int64_t first, std::size_t n) {
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = first + static_cast<std::int64_t>(i);
  return ids;
}

// Stores rows straight into the chunks table as chunks of one page; returns their ids.
std::vector<std::int64_t> insert_chunks(std::int64_t page_id, const Matrix& m) {
  std::vector<std::int64_t> ids;
  auto db = db::get_db();
  db->begin();
  for (std::size_t r = 0; r < m.rows; ++r) {
    std::vector<std::uint8_t> blob(reinterpret_cast<const std::uint8_t*>(m.row(r)),
                                   reinterpret_cast<const std::uint8_t*>(m.row(r)) + DIMS * sizeof(float));
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, ?)", page_id,
                static_cast<std::int64_t>(r), "chunk " + std::to_string(r), blob);
    ids.push_back(db->last_insert_rowid());
  }
  db->commit();
  return ids;
}

class VectorIndexTest : public testing::SemanticTest {};

TEST_F(VectorIndexTest, CapacityGrowsByTheDoublingRule) {
  _add_to_index(id_range(1, 1000), random_unit_rows(1000, 1));
  EXPECT_EQ(_index_capacity(), 1024u);
  _add_to_index(id_range(1001, 30), random_unit_rows(30, 2));
  EXPECT_EQ(_index_size(), 1030u);
  EXPECT_EQ(_index_capacity(), 2060u);  // max(2 × 1030, 2 × 1024)
  EXPECT_THROW(_add_to_index(id_range(5000, 2), random_unit_rows(3, 3)), std::invalid_argument);
}

TEST_F(VectorIndexTest, RebuildReadsEveryRowAndFindsNearestFirst) {
  build_index();
  EXPECT_TRUE(_index_is_empty());
  EXPECT_EQ(_index_capacity(), 0u);

  const std::int64_t page = testing::insert_page("https://a.example/", "A", "body");
  Matrix rows = random_unit_rows(1500, 4);
  insert_chunks(page, rows);
  build_index();
  EXPECT_EQ(_index_size(), 1500u);
  EXPECT_EQ(_index_capacity(), 1500u);
  auto hits = _nearest_chunks(rows.row(700), 5);
  ASSERT_EQ(hits.size(), 15u);
  EXPECT_EQ(hits[0].first, 701);  // chunk ids start at 1 and follow row order
  EXPECT_NEAR(hits[0].second, 0.0f, 1e-5);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].second, hits[i].second);

  // A BLOB of the wrong length fails the rebuild and keeps the index as it was.
  {
    auto db = db::get_db();
    db->execute("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, 0, 'x', ?)", page,
                std::vector<std::uint8_t>(100, 0));
  }
  EXPECT_THROW(build_index(), std::runtime_error);
  EXPECT_EQ(_index_size(), 1500u);
}

TEST_F(VectorIndexTest, SearchesRunWhileVectorsAreAddedAndRebuilt) {
  const std::int64_t page = testing::insert_page("https://a.example/", "A", "body");
  insert_chunks(page, random_unit_rows(500, 5));
  build_index();
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  Matrix queries = random_unit_rows(16, 6);
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      for (std::size_t i = 0; !done; ++i) {
        auto hits = _nearest_chunks(queries.row((i + static_cast<std::size_t>(t)) % 16), 10);
        EXPECT_EQ(hits.size(), 30u);
        ++searches;
      }
    });
  }
  std::thread rebuilder([&] {
    for (int i = 0; i < 2; ++i) build_index();
  });
  // Each batch is stored and then added, as the chunk store does.
  for (int batch = 0; batch < 20; ++batch) {
    Matrix rows = random_unit_rows(50, 100 + static_cast<unsigned>(batch));
    _add_to_index(insert_chunks(page, rows), rows);
  }
  rebuilder.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(searches.load(), 0);
  // Whether an addition came before, during or after a rebuild, every chunk has exactly one
  // label at the end: those made while a rebuild ran were carried into the rebuilt index.
  EXPECT_EQ(_index_size(), 1500u);
  Matrix last = random_unit_rows(50, 119);
  auto hits = _nearest_chunks(last.row(49), 1);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].first, 1500);
}

}  // namespace
}  // namespace murelin::embeddings
