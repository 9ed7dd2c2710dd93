#include "semantic/testing.h"
#include "semantic/vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <random>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/quantised.h"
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

// Unit vectors in tight clusters (as embeddings of pages on one topic are): each a cluster
// centre plus noise of about a third of its length.
Matrix clustered_rows(std::size_t rows, std::size_t clusters, unsigned seed, unsigned centre_seed = 77) {
  Matrix centres = random_unit_rows(clusters, centre_seed);
  Matrix m = random_unit_rows(rows, seed);
  std::mt19937 rng(seed);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* centre = centres.row(rng() % clusters);
    float* v = m.f32.data() + r * DIMS;
    for (std::size_t c = 0; c < DIMS; ++c) v[c] = centre[c] + 0.35f * v[c];
    normalize(v);
  }
  return m;
}

// The ids (first_id + row) of the k rows nearest to query by exact float32 cosine.
std::vector<std::int64_t> exact_nearest(const Matrix& rows, const float* query, std::size_t k, std::int64_t first_id) {
  std::vector<std::pair<float, std::int64_t>> all;
  for (std::size_t r = 0; r < rows.rows; ++r) all.emplace_back(cosine_distance(query, rows.row(r)), first_id + static_cast<std::int64_t>(r));
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

class VectorIndexTest : public testing::SemanticTest {};

TEST_F(VectorIndexTest, RescoredSearchMatchesExactSearchOnClusteredVectors) {
  const std::int64_t page = testing::insert_page("https://a.example/", "A", "body");
  const Matrix rows = clustered_rows(2000, 20, 21);
  const auto ids = insert_chunks(page, rows);
  build_index();
  const Matrix queries = clustered_rows(50, 20, 22);
  std::size_t found = 0, candidates_found = 0;
  for (std::size_t q = 0; q < queries.rows; ++q) {
    const auto truth = exact_nearest(rows, queries.row(q), 10, ids.front());
    const auto hits = _nearest_chunks(queries.row(q), 10);
    ASSERT_EQ(hits.size(), 30u);
    for (std::size_t i = 0; i < 10; ++i) {
      found += std::count(truth.begin(), truth.end(), hits[i].first);
      // The distances are those of the full vectors, nearest first.
      EXPECT_NEAR(hits[i].second, cosine_distance(queries.row(q), rows.row(static_cast<std::size_t>(hits[i].first - ids.front()))), 1e-6);
      if (i > 0) {
        EXPECT_LE(hits[i - 1].second, hits[i].second);
      }
    }
    const auto candidates = _index_candidates(queries.row(q), 30);
    for (std::size_t i = 0; i < 10; ++i) candidates_found += std::count(truth.begin(), truth.end(), candidates[i].first);
  }
  const double recall = static_cast<double>(found) / (10.0 * static_cast<double>(queries.rows));
  EXPECT_GE(recall, 0.97);
  // Re-scoring puts the true neighbours among the candidates in their exact order.
  EXPECT_GE(found, candidates_found);
}

TEST_F(VectorIndexTest, RescoringOrdersByTheFullVectorsOfTheRows) {
  // A vector and the one its codes stand for: the index cannot tell them apart, the full
  // vectors can (their cosine distance is about 2e-5).
  Matrix rows = random_unit_rows(2, 31);
  char codes[QUANTISED_BYTES];
  quantise(rows.row(0), codes);
  dequantise(codes, rows.f32.data() + DIMS);
  char a[QUANTISED_BYTES], b[QUANTISED_BYTES];
  quantise(rows.row(0), a);
  quantise(rows.row(1), b);
  ASSERT_EQ(std::string(a, QUANTISED_BYTES), std::string(b, QUANTISED_BYTES));

  const std::int64_t page = testing::insert_page("https://a.example/", "A", "body");
  const auto ids = insert_chunks(page, rows);
  build_index();
  for (std::size_t wanted : {0u, 1u}) {
    const auto candidates = _index_candidates(rows.row(wanted), 2);
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0].second, candidates[1].second);
    const auto hits = _nearest_chunks(rows.row(wanted), 1);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].first, ids[wanted]);
    EXPECT_NEAR(hits[0].second, 0.0f, 1e-6);
    EXPECT_GT(hits[1].second, hits[0].second);
  }
}

TEST_F(VectorIndexTest, DeletedAndReplacedRowsLeaveTheResults) {
  const std::int64_t page = testing::insert_page("https://a.example/", "A", "body");
  const Matrix rows = clustered_rows(400, 4, 41);
  const auto ids = insert_chunks(page, rows);
  build_index();
  const float* query = rows.row(5);
  auto first_hit = [&] {
    const auto hits = _nearest_chunks(query, 10);
    for (const auto& hit : hits) EXPECT_NE(hit.first, ids[5]) << "a deleted row's label came back";
    return std::make_pair(hits.empty() ? 0 : hits[0].first, hits.size());
  };
  auto hits = _nearest_chunks(query, 10);
  ASSERT_EQ(hits.size(), 30u);
  EXPECT_EQ(hits[0].first, ids[5]);

  // Deleted: its label is stale, and the re-scoring leaves it out of the 30 candidates.
  db::get_db()->execute("DELETE FROM chunks WHERE id = ?", ids[5]);
  auto [first, count] = first_hit();
  EXPECT_NE(first, 0);
  EXPECT_EQ(count, 29u);

  // Stored again under a new id (as a page saved a second time is): the new row comes first.
  Matrix again;
  again.rows = 1;
  again.f32.assign(query, query + DIMS);
  const std::int64_t replacement = insert_chunks(page, again).front();
  _add_to_index({replacement}, again);
  std::tie(first, count) = first_hit();
  EXPECT_EQ(first, replacement);
  EXPECT_EQ(count, 29u);
}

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
