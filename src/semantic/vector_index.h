// The in-memory vector index over all stored chunk vectors (HNSW in cosine space, hnswlib).
//
// Invariant: label i of the index stands for chunk id _hnsw_ids[i]; the index holds exactly as
// many elements as the id list. Both change only under _hnsw_lock, which additions hold for
// their whole run, a rebuild only to put its new index in place, and searches while they
// query and translate labels. A label
// whose chunk row is gone (replaced, deleted) is stale: it stays until the next rebuild and
// lookups skip it. The index lives only in memory and is rebuilt from the table at start.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "semantic/model.h"
#include "store/sqlite.h"

namespace murelin::embeddings {

constexpr std::size_t HNSW_M = 16;
constexpr std::size_t HNSW_EF_CONSTRUCTION = 200;
constexpr std::size_t HNSW_EF = 50;
constexpr std::size_t INITIAL_CAPACITY = 1024;
// Rows per read while rebuilding.
constexpr std::int64_t BATCH_SIZE = 50000;

// Rebuilds the index from every chunk row (read in blocks of BATCH_SIZE in chunk id order,
// added in parallel on all cores) and puts it in place; with no rows the index is cleared.
// Reads through db when given, else through a borrowed connection. Vectors added to the old
// index while the rebuild ran are carried over into the new one. Throws on a storage failure
// or a BLOB that is not DIMS little-endian float32 values; the index then stays as it was.
// threads: how many threads insert (0: one per core; benchmarks compare against 1).
void build_index(db::Connection* db = nullptr, std::size_t threads = 0);

// Adds one vector per chunk id (matrix rows in the order of the ids; float16 rows are widened)
// with labels from the current length of the id list upwards, creating the index (capacity
// INITIAL_CAPACITY) when there is none. When the index is too small for the additions, its
// capacity becomes max(2 × needed, 2 × capacity). Throws std::invalid_argument when the counts
// differ.
void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings_matrix);

// The chunk ids and cosine distances of the min(3 × limit, labels) nearest vectors to query
// (DIMS float32 values), nearest first; empty without an index. The search and the
// translation of labels happen under one hold of the index lock.
std::vector<std::pair<std::int64_t, float>> _nearest_chunks(const float* query, std::size_t limit);

// True when there is no index or it holds no label.
bool _index_is_empty();
// Number of labels and capacity of the index (0 and 0 without one).
std::size_t _index_size();
std::size_t _index_capacity();
// Drops the index (tests only).
void _clear_index_for_testing();

}  // namespace murelin::embeddings
