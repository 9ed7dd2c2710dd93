#include "semantic/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "store/db.h"

namespace murelin::embeddings {

namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;

// hnswlib spaces only hold the dimension and its kernel choice; one serves every index (its
// constructor sets process-wide kernel pointers, which must not race with searches).
hnswlib::InnerProductSpace& cosine_space() {
  static hnswlib::InnerProductSpace space(DIMS);
  return space;
}

std::mutex _hnsw_lock;
std::unique_ptr<Hnsw> _hnsw_index;
std::vector<std::int64_t> _hnsw_ids;
// While a rebuild runs, additions are also noted here so that the rebuilt index keeps them.
int _rebuilds_running = 0;
std::vector<std::pair<std::int64_t, std::vector<float>>> _added_during_rebuild;

std::unique_ptr<Hnsw> new_index(std::size_t capacity) {
  auto index = std::make_unique<Hnsw>(&cosine_space(), capacity, HNSW_M, HNSW_EF_CONSTRUCTION);
  index->setEf(HNSW_EF);
  return index;
}

// Cosine space as hnswlib's own binding implements it: unit-length vectors, inner product.
void normalize(float* v) {
  double sum = 0;
  for (std::size_t i = 0; i < DIMS; ++i) sum += static_cast<double>(v[i]) * v[i];
  float inv = 1.0f / static_cast<float>(std::sqrt(sum) + 1e-30);
  for (std::size_t i = 0; i < DIMS; ++i) v[i] *= inv;
}

// Adds rows (already normalised) with labels first_label.. on all cores, as hnswlib's Python
// binding does for one call; small batches stay on the calling thread.
void add_rows(Hnsw& index, const float* rows, std::size_t count, std::size_t first_label, std::size_t threads = 0) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (count <= threads * 4) threads = 1;
  std::size_t start = 0;
  if (index.cur_element_count == 0 && count > 0) {
    index.addPoint(rows, first_label);  // the entry point first, before any parallel insert
    start = 1;
  }
  if (threads == 1) {
    for (std::size_t i = start; i < count; ++i) index.addPoint(rows + i * DIMS, first_label + i);
    return;
  }
  std::atomic<std::size_t> next{start};
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          index.addPoint(rows + i * DIMS, first_label + i);
        } catch (...) {
          std::lock_guard guard(failure_lock);
          if (!failure) failure = std::current_exception();
          next = count;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

struct RebuildGuard {
  RebuildGuard() {
    std::lock_guard lock(_hnsw_lock);
    ++_rebuilds_running;
  }
  ~RebuildGuard() {
    std::lock_guard lock(_hnsw_lock);
    if (--_rebuilds_running == 0) _added_during_rebuild.clear();
  }
};

}  // namespace

void build_index(db::Connection* db, std::size_t threads) {
  RebuildGuard rebuilding;
  std::vector<std::int64_t> ids;
  std::vector<float> vectors;
  {
    std::optional<db::PooledConnection> borrowed;
    if (!db) {
      borrowed.emplace(db::get_db());
      db = &borrowed->get();
    }
    const std::int64_t total = db->query_int("SELECT COUNT(*) FROM chunks").value_or(0);
    ids.reserve(static_cast<std::size_t>(total));
    vectors.reserve(static_cast<std::size_t>(total) * DIMS);
    for (std::int64_t offset = 0; offset < total; offset += BATCH_SIZE) {
      auto stmt = db->prepare("SELECT id, embedding FROM chunks ORDER BY id LIMIT ? OFFSET ?");
      stmt.bind_all(BATCH_SIZE, offset);
      while (stmt.step()) {
        const void* blob = sqlite3_column_blob(stmt.handle(), 1);
        const int bytes = sqlite3_column_bytes(stmt.handle(), 1);
        if (bytes != static_cast<int>(DIMS * sizeof(float))) {
          throw std::runtime_error("Chunk " + std::to_string(stmt.column_int(0)) + " has an embedding of " +
                                   std::to_string(bytes) + " bytes, not " + std::to_string(DIMS * sizeof(float)));
        }
        ids.push_back(stmt.column_int(0));
        const std::size_t at = vectors.size();
        vectors.resize(at + DIMS);
        std::memcpy(vectors.data() + at, blob, DIMS * sizeof(float));  // little-endian float32
      }
    }
  }
  if (ids.empty()) {
    std::lock_guard lock(_hnsw_lock);
    _hnsw_index.reset();
    _hnsw_ids.clear();
    return;
  }
  for (std::size_t i = 0; i < ids.size(); ++i) normalize(vectors.data() + i * DIMS);
  auto index = new_index(std::max(ids.size(), INITIAL_CAPACITY));
  add_rows(*index, vectors.data(), ids.size(), 0, threads);

  std::lock_guard lock(_hnsw_lock);
  // Carry over what other threads added while this rebuild read and built: rows written
  // after the read (or not visible to it) would otherwise be missing until the next rebuild.
  std::vector<std::int64_t> sorted_ids = ids;  // chunk ids were read in ascending order
  for (const auto& [chunk_id, vector] : _added_during_rebuild) {
    if (std::binary_search(sorted_ids.begin(), sorted_ids.end(), chunk_id)) continue;
    if (index->cur_element_count + 1 > index->max_elements_) {
      index->resizeIndex(std::max(2 * (index->cur_element_count + 1), 2 * index->max_elements_));
    }
    index->addPoint(vector.data(), ids.size());
    ids.push_back(chunk_id);
  }
  _hnsw_index = std::move(index);
  _hnsw_ids = std::move(ids);
}

void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings_matrix) {
  Matrix matrix = _decompress(embeddings_matrix);
  if (matrix.rows != chunk_ids.size()) {
    throw std::invalid_argument("Embedding rows and chunk ids differ in number");
  }
  std::vector<float> rows(matrix.f32.begin(), matrix.f32.end());
  for (std::size_t i = 0; i < matrix.rows; ++i) normalize(rows.data() + i * DIMS);

  std::lock_guard lock(_hnsw_lock);
  if (!_hnsw_index) {
    _hnsw_index = new_index(INITIAL_CAPACITY);
    _hnsw_ids.clear();
  }
  const std::size_t needed = _hnsw_ids.size() + chunk_ids.size();
  const std::size_t capacity = _hnsw_index->max_elements_;
  if (needed > capacity) _hnsw_index->resizeIndex(std::max(2 * needed, 2 * capacity));
  add_rows(*_hnsw_index, rows.data(), chunk_ids.size(), _hnsw_ids.size());
  _hnsw_ids.insert(_hnsw_ids.end(), chunk_ids.begin(), chunk_ids.end());
  if (_rebuilds_running > 0) {
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
      _added_during_rebuild.emplace_back(chunk_ids[i],
                                         std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(i * DIMS),
                                                            rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * DIMS)));
    }
  }
}

std::vector<std::pair<std::int64_t, float>> _nearest_chunks(const float* query, std::size_t limit) {
  std::vector<float> q(query, query + DIMS);
  normalize(q.data());
  std::vector<std::pair<std::int64_t, float>> hits;
  std::lock_guard lock(_hnsw_lock);
  if (!_hnsw_index || _hnsw_ids.empty()) return hits;
  const std::size_t k = std::min(3 * limit, _hnsw_ids.size());
  if (k == 0) return hits;
  auto found = _hnsw_index->searchKnn(q.data(), k);
  hits.resize(found.size());
  // The queue yields the farthest first.
  for (std::size_t i = found.size(); i-- > 0;) {
    const auto& [distance, label] = found.top();
    hits[i] = {_hnsw_ids.at(label), distance};
    found.pop();
  }
  return hits;
}

bool _index_is_empty() {
  std::lock_guard lock(_hnsw_lock);
  return !_hnsw_index || _hnsw_ids.empty();
}

std::size_t _index_size() {
  std::lock_guard lock(_hnsw_lock);
  return _hnsw_ids.size();
}

std::size_t _index_capacity() {
  std::lock_guard lock(_hnsw_lock);
  return _hnsw_index ? _hnsw_index->max_elements_ : 0;
}

void _clear_index_for_testing() {
  std::lock_guard lock(_hnsw_lock);
  _hnsw_index.reset();
  _hnsw_ids.clear();
}

}  // namespace murelin::embeddings
