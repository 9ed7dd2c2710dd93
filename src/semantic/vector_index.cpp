#include "semantic/vector_index.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "semantic/index_file.h"
#include "semantic/quantised.h"
#include "semantic/testing.h"
#include "store/db.h"

namespace murelin::embeddings {

namespace {

using Hnsw = hnswlib::HierarchicalNSW<float>;

// The graph keeps each vector quantised (quantised.h): a quarter of the memory of float32
// values, and a cheaper distance. Searches re-score its candidates with the full vectors.
class QuantisedCosineSpace : public hnswlib::SpaceInterface<float> {
 public:
  std::size_t get_data_size() override { return QUANTISED_BYTES; }
  hnswlib::DISTFUNC<float> get_dist_func() override { return quantised_distance; }
  void* get_dist_func_param() override { return nullptr; }
};

QuantisedCosineSpace& quantised_space() {
  static QuantisedCosineSpace space;
  return space;
}

Mutex _hnsw_lock;
std::unique_ptr<Hnsw> _hnsw_index GUARDED_BY(_hnsw_lock);
std::vector<std::int64_t> _hnsw_ids GUARDED_BY(_hnsw_lock);
// While a rebuild runs, additions are also noted here so that the rebuilt index keeps them.
int _rebuilds_running GUARDED_BY(_hnsw_lock) = 0;
std::vector<std::pair<std::int64_t, std::vector<char>>> _added_during_rebuild GUARDED_BY(_hnsw_lock);
// True once the index has been built or loaded from the whole table: only then does it stand
// for the table and may be written to the index file (an index created by additions alone
// holds only what was stored since the start).
bool _index_complete GUARDED_BY(_hnsw_lock) = false;
// Counts changes of the index (taken under _hnsw_lock); _saved_changes is the count the last
// written (or loaded) file corresponds to.
std::atomic<std::uint64_t> _changes{0};
std::atomic<std::uint64_t> _saved_changes{0};
std::atomic<bool> _save_requested{false};
// One save at a time (the saver thread and direct calls share the temporary file name).
Mutex _save_lock;

std::unique_ptr<Hnsw> new_index(std::size_t capacity) {
  auto index = std::make_unique<Hnsw>(&quantised_space(), capacity, HNSW_M, HNSW_EF_CONSTRUCTION);
  index->setEf(HNSW_EF);
  return index;
}

// Adds rows (quantised, QUANTISED_BYTES each) with labels first_label.. on all cores, as
// hnswlib's Python binding does for one call; small batches stay on the calling thread.
void add_rows(Hnsw& index, const char* rows, std::size_t count, std::size_t first_label, std::size_t threads = 0) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  if (count <= threads * 4) threads = 1;
  std::size_t start = 0;
  if (index.cur_element_count == 0 && count > 0) {
    index.addPoint(rows, first_label);  // the entry point first, before any parallel insert
    start = 1;
  }
  if (threads == 1) {
    for (std::size_t i = start; i < count; ++i) index.addPoint(rows + i * QUANTISED_BYTES, first_label + i);
    return;
  }
  std::atomic<std::size_t> next{start};
  std::exception_ptr failure;
  Mutex failure_lock;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++) {
        try {
          index.addPoint(rows + i * QUANTISED_BYTES, first_label + i);
        } catch (...) {
          MutexLock guard(failure_lock);
          if (!failure) failure = std::current_exception();
          next = count;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  if (failure) std::rethrow_exception(failure);
}

// The graph's memory as the index file stores it (offsetLevel0_ is 0: each level-0 record
// starts with its link list).
GraphView view_of(Hnsw& graph) {
  GraphView view;
  view.count = graph.cur_element_count;
  view.record_bytes = graph.size_data_per_element_;
  view.vector_at = graph.offsetData_;
  view.upper_bytes = graph.size_links_per_element_;
  view.entry = graph.enterpoint_node_;
  view.top = graph.maxlevel_;
  view.level0 = graph.data_level0_memory_;
  view.upper = graph.linkLists_;
  view.levels = graph.element_levels_.data();
  return view;
}

// A chunk row's embedding BLOB as float32 values (little-endian, as the chunk store writes
// them); throws on a BLOB of another length.
void read_blob(std::int64_t chunk_id, const void* blob, int bytes, float* out) {
  static_assert(std::endian::native == std::endian::little);
  if (bytes != static_cast<int>(DIMS * sizeof(float))) {
    throw std::runtime_error("Chunk " + std::to_string(chunk_id) + " has an embedding of " + std::to_string(bytes) +
                             " bytes, not " + std::to_string(DIMS * sizeof(float)));
  }
  std::memcpy(out, blob, DIMS * sizeof(float));
}

void quantise_blob(std::int64_t chunk_id, const void* blob, int bytes, char* out) {
  float vector[DIMS];
  read_blob(chunk_id, blob, bytes, vector);
  quantise(vector, out);
}

// Reads the index file into a new graph and ids (label order); throws IndexFileError.
std::unique_ptr<Hnsw> read_graph(const std::filesystem::path& path, const std::string& database_id,
                                 std::vector<std::int64_t>& ids, std::int64_t& max_chunk_id, std::uint32_t& version) {
  // The record size of a graph of this configuration, known before the file says how many.
  const std::size_t record = sizeof(hnswlib::linklistsizeint) + 2 * HNSW_M * sizeof(hnswlib::tableint) +
                             QUANTISED_BYTES + sizeof(hnswlib::labeltype);
  IndexFileReader reader(path, database_id, record);
  const std::size_t n = reader.count();
  max_chunk_id = reader.max_chunk_id();
  version = reader.version();
  auto graph = new_index(std::max(n, INITIAL_CAPACITY));
  if (graph->size_data_per_element_ != record || graph->offsetLevel0_ != 0) {
    throw IndexFileError("another graph layout");
  }
  // From here the graph's destructor frees the upper-level lists of the first n elements whose
  // level is above 0; levels stay 0 until their list is allocated.
  graph->cur_element_count = n;
  GraphView view = view_of(*graph);
  reader.read(ids, view);
  check_graph(view, graph->maxM0_, graph->maxM_);
  for (std::size_t i = 0; i < n; ++i) {
    const auto internal = static_cast<hnswlib::tableint>(i);
    const hnswlib::labeltype label = graph->getExternalLabel(internal);
    if (label >= n || !graph->label_lookup_.emplace(label, internal).second) throw IndexFileError("corrupt (labels)");
    if (graph->isMarkedDeleted(internal)) ++graph->num_deleted_;
  }
  graph->enterpoint_node_ = view.entry;
  graph->maxlevel_ = view.top;
  return graph;
}

// Puts a graph built or loaded from the whole table in place of the index. Carries over what
// other threads added while it was read and built: rows written after the read (or not
// visible to it) would otherwise be missing until the next rebuild.
void put_in_place(std::unique_ptr<Hnsw> index, std::vector<std::int64_t> ids) {
  std::vector<std::int64_t> sorted_ids = ids;
  std::sort(sorted_ids.begin(), sorted_ids.end());
  MutexLock lock(_hnsw_lock);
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
  _index_complete = true;
  ++_changes;
}

struct RebuildGuard {
  RebuildGuard() {
    MutexLock lock(_hnsw_lock);
    ++_rebuilds_running;
  }
  ~RebuildGuard() {
    MutexLock lock(_hnsw_lock);
    if (--_rebuilds_running == 0) _added_during_rebuild.clear();
  }
};

template <class Use>
auto with_connection(db::Connection* db, Use use) {
  if (db) return use(*db);
  auto borrowed = db::get_db();
  return use(borrowed.get());
}

}  // namespace

void build_index(db::Connection* db, std::size_t threads) {
  RebuildGuard rebuilding;
  const std::int64_t total =
      with_connection(db, [](db::Connection& c) { return c.query_int("SELECT COUNT(*) FROM chunks").value_or(0); });
  // Read a block, quantise it, add it, read the next: memory holds the graph and one block of
  // full vectors, never every full vector at once. Blocks follow the chunk id from where the
  // last one ended (an OFFSET would step over every earlier row again).
  std::unique_ptr<Hnsw> index;
  std::vector<std::int64_t> ids;
  ids.reserve(static_cast<std::size_t>(total));
  std::vector<char> block;
  std::int64_t after = 0;
  while (true) {
    std::vector<std::int64_t> block_ids;
    block.clear();
    with_connection(db, [&](db::Connection& c) {
      auto stmt = c.prepare("SELECT id, embedding FROM chunks WHERE id > ? ORDER BY id LIMIT ?");
      stmt.bind_all(after, BATCH_SIZE);
      while (stmt.step()) {
        const std::int64_t id = stmt.column_int(0);
        block.resize(block.size() + QUANTISED_BYTES);
        quantise_blob(id, sqlite3_column_blob(stmt.handle(), 1), sqlite3_column_bytes(stmt.handle(), 1),
                      block.data() + block.size() - QUANTISED_BYTES);
        block_ids.push_back(id);
      }
      return 0;
    });
    if (block_ids.empty()) break;
    after = block_ids.back();
    if (!index) index = new_index(std::max(static_cast<std::size_t>(total), INITIAL_CAPACITY));
    // Rows stored since the count was taken.
    const std::size_t needed = ids.size() + block_ids.size();
    if (needed > index->max_elements_) index->resizeIndex(std::max(needed, 2 * index->max_elements_));
    add_rows(*index, block.data(), block_ids.size(), ids.size(), threads);
    ids.insert(ids.end(), block_ids.begin(), block_ids.end());
    if (block_ids.size() < static_cast<std::size_t>(BATCH_SIZE)) break;
  }
  if (ids.empty()) {
    MutexLock lock(_hnsw_lock);
    _hnsw_index.reset();
    _hnsw_ids.clear();
    _index_complete = true;
    ++_changes;
    return;
  }
  put_in_place(std::move(index), std::move(ids));
}

bool load_index(const std::filesystem::path& path, const std::string& database_id, std::string* why,
                db::Connection* db) {
  RebuildGuard loading;
  struct {
    std::unique_ptr<Hnsw> graph;
    std::vector<std::int64_t> ids;
    std::int64_t max_chunk_id = 0;
    std::uint32_t version = 0;
  } loaded;
  try {
    loaded.graph = read_graph(path, database_id, loaded.ids, loaded.max_chunk_id, loaded.version);
  } catch (const IndexFileError& e) {
    if (why) *why = e.what();
    return false;
  }
  std::optional<db::PooledConnection> borrowed;
  if (!db) {
    borrowed.emplace(db::get_db());
    db = &borrowed->get();
  }
  // Chunk ids only grow (AUTOINCREMENT): a table whose counter is below the file's largest id
  // is older than the file (a database restored from a copy) and may reuse its ids.
  const std::int64_t counter =
      db->query_int("SELECT seq FROM sqlite_sequence WHERE name = 'chunks'").value_or(0);
  if (counter < loaded.max_chunk_id) {
    if (why) *why = "the database is older than the index file";
    return false;
  }
  std::vector<std::int64_t> stored;
  {
    // In no order: the planner then reads the ids from an index on the chunks, many times
    // smaller than the table with its vectors; sorted here.
    auto stmt = db->prepare("SELECT id FROM chunks");
    while (stmt.step()) stored.push_back(stmt.column_int(0));
  }
  std::sort(stored.begin(), stored.end());
  std::vector<std::int64_t> indexed = loaded.ids;
  std::sort(indexed.begin(), indexed.end());

  // Labels whose row is gone are marked deleted, so that searches return as many live
  // neighbours as after a rebuild; when they are many, a rebuild gives a smaller, better graph.
  std::vector<std::size_t> stale;
  for (std::size_t label = 0; label < loaded.ids.size(); ++label) {
    if (!std::binary_search(stored.begin(), stored.end(), loaded.ids[label])) stale.push_back(label);
  }
  if (stale.size() * MAX_STALE_DIVISOR > loaded.ids.size()) {
    if (why) *why = std::to_string(stale.size()) + " of " + std::to_string(loaded.ids.size()) + " labels are stale";
    return false;
  }
  for (std::size_t label : stale) {
    if (!loaded.graph->isMarkedDeleted(loaded.graph->label_lookup_.at(label))) loaded.graph->markDelete(label);
  }

  // Rows the file does not hold: mostly those stored after it was written, in id order.
  std::vector<std::int64_t> missing;
  std::set_difference(stored.begin(), stored.end(), indexed.begin(), indexed.end(), std::back_inserter(missing));
  auto read = db->prepare("SELECT embedding FROM chunks WHERE id = ?");
  for (std::size_t from = 0; from < missing.size(); from += static_cast<std::size_t>(BATCH_SIZE)) {
    const std::size_t count = std::min(missing.size() - from, static_cast<std::size_t>(BATCH_SIZE));
    std::vector<char> vectors;
    vectors.reserve(count * QUANTISED_BYTES);
    std::vector<std::int64_t> ids;
    for (std::size_t i = from; i < from + count; ++i) {
      read.reset();
      read.bind_all(missing[i]);
      if (!read.step()) continue;  // deleted since the list was read
      vectors.resize(vectors.size() + QUANTISED_BYTES);
      quantise_blob(missing[i], sqlite3_column_blob(read.handle(), 0), sqlite3_column_bytes(read.handle(), 0),
                    vectors.data() + vectors.size() - QUANTISED_BYTES);
      ids.push_back(missing[i]);
    }
    Hnsw& graph = *loaded.graph;
    const std::size_t needed = graph.cur_element_count + ids.size();
    if (needed > graph.max_elements_) graph.resizeIndex(std::max(needed, 2 * graph.max_elements_));
    add_rows(graph, vectors.data(), ids.size(), loaded.ids.size());
    loaded.ids.insert(loaded.ids.end(), ids.begin(), ids.end());
  }
  read.reset();
  // A file of the float format is written again in the current one.
  const bool unchanged = missing.empty() && stale.empty() && loaded.version == INDEX_FILE_VERSION;
  put_in_place(std::move(loaded.graph), std::move(loaded.ids));
  // A file that already holds exactly this index need not be written again.
  if (unchanged) {
    MutexLock lock(_hnsw_lock);
    if (_added_during_rebuild.empty()) _saved_changes = _changes.load();
  }
  return true;
}

bool save_index(const std::filesystem::path& path, const std::string& database_id) {
  MutexLock saving(_save_lock);
  std::unique_ptr<PendingIndexFile> pending;
  std::uint64_t changes = 0;
  {
    MutexLock lock(_hnsw_lock);
    if (!_index_complete) return false;
    changes = _changes.load();
    if (!_hnsw_index || _hnsw_ids.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);  // an empty table: nothing to load next time
    } else {
      pending = write_index_file(path, database_id, view_of(*_hnsw_index), _hnsw_ids);
    }
  }
  // The slow part, the flush to disk, runs without the index lock.
  if (pending) pending->commit();
  _saved_changes = changes;
  return true;
}

std::uint64_t _index_changes() { return _changes.load(); }
std::uint64_t _index_saved_changes() { return _saved_changes.load(); }
void _request_index_save() { _save_requested = true; }
bool _take_index_save_request() { return _save_requested.exchange(false); }

void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings_matrix) {
  Matrix matrix = _decompress(embeddings_matrix);
  if (matrix.rows != chunk_ids.size()) {
    throw std::invalid_argument("Embedding rows and chunk ids differ in number");
  }
  std::vector<char> rows(matrix.rows * QUANTISED_BYTES);
  for (std::size_t i = 0; i < matrix.rows; ++i) quantise(matrix.row(i), rows.data() + i * QUANTISED_BYTES);

  MutexLock lock(_hnsw_lock);
  if (!_hnsw_index) {
    _hnsw_index = new_index(INITIAL_CAPACITY);
    _hnsw_ids.clear();
  }
  const std::size_t needed = _hnsw_ids.size() + chunk_ids.size();
  const std::size_t capacity = _hnsw_index->max_elements_;
  if (needed > capacity) _hnsw_index->resizeIndex(std::max(2 * needed, 2 * capacity));
  add_rows(*_hnsw_index, rows.data(), chunk_ids.size(), _hnsw_ids.size());
  _hnsw_ids.insert(_hnsw_ids.end(), chunk_ids.begin(), chunk_ids.end());
  ++_changes;
  if (_rebuilds_running > 0) {
    for (std::size_t i = 0; i < chunk_ids.size(); ++i) {
      const auto at = rows.begin() + static_cast<std::ptrdiff_t>(i * QUANTISED_BYTES);
      _added_during_rebuild.emplace_back(chunk_ids[i],
                                         std::vector<char>(at, at + static_cast<std::ptrdiff_t>(QUANTISED_BYTES)));
    }
  }
}

std::vector<std::pair<std::int64_t, float>> _index_candidates(const float* query, std::size_t k) {
  char q[QUANTISED_BYTES];
  quantise(query, q);
  std::vector<std::pair<std::int64_t, float>> hits;
  MutexLock lock(_hnsw_lock);
  if (!_hnsw_index || _hnsw_ids.empty()) return hits;
  k = std::min(k, _hnsw_ids.size());
  if (k == 0) return hits;
  auto found = _hnsw_index->searchKnn(q, k);
  hits.resize(found.size());
  // The queue yields the farthest first.
  for (std::size_t i = found.size(); i-- > 0;) {
    const auto& [distance, label] = found.top();
    hits[i] = {_hnsw_ids.at(label), distance};
    found.pop();
  }
  return hits;
}

std::vector<std::pair<std::int64_t, float>> _rescore(const float* query, std::vector<std::pair<std::int64_t, float>> hits,
                                                     db::Connection* db) {
  std::vector<float> q(query, query + DIMS);
  normalize(q.data());
  std::unordered_map<std::int64_t, float> exact;
  exact.reserve(hits.size());
  with_connection(db, [&](db::Connection& c) {
    for (std::size_t from = 0; from < hits.size(); from += RESCORE_READ) {
      const std::size_t count = std::min(RESCORE_READ, hits.size() - from);
      std::string sql = "SELECT id, embedding FROM chunks WHERE id IN (";
      for (std::size_t i = 0; i < count; ++i) sql += i ? ",?" : "?";
      auto stmt = c.prepare(sql + ")");
      for (std::size_t i = 0; i < count; ++i) stmt.bind(static_cast<int>(i + 1), hits[from + i].first);
      float vector[DIMS];
      while (stmt.step()) {
        const std::int64_t id = stmt.column_int(0);
        read_blob(id, sqlite3_column_blob(stmt.handle(), 1), sqlite3_column_bytes(stmt.handle(), 1), vector);
        exact.emplace(id, cosine_distance(q.data(), vector));
      }
    }
    return 0;
  });
  std::vector<std::pair<std::int64_t, float>> rescored;
  rescored.reserve(exact.size());
  for (const auto& [chunk_id, approximate] : hits) {
    auto it = exact.find(chunk_id);
    if (it != exact.end()) rescored.emplace_back(chunk_id, it->second);
  }
  std::stable_sort(rescored.begin(), rescored.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return rescored;
}

std::vector<std::pair<std::int64_t, float>> _nearest_chunks(const float* query, std::size_t limit,
                                                            db::Connection* db) {
  std::vector<float> q(query, query + DIMS);
  normalize(q.data());
  auto candidates = _index_candidates(q.data(), 3 * limit);
  if (candidates.empty()) return candidates;
  return _rescore(q.data(), std::move(candidates), db);
}

bool _index_is_empty() {
  MutexLock lock(_hnsw_lock);
  return !_hnsw_index || _hnsw_ids.empty();
}

std::size_t _index_size() {
  MutexLock lock(_hnsw_lock);
  return _hnsw_ids.size();
}

std::size_t _index_capacity() {
  MutexLock lock(_hnsw_lock);
  return _hnsw_index ? _hnsw_index->max_elements_ : 0;
}

void _clear_index_for_testing() {
  MutexLock lock(_hnsw_lock);
  _hnsw_index.reset();
  _hnsw_ids.clear();
  _index_complete = false;
  _saved_changes = _changes.load();
  _save_requested = false;
}

}  // namespace murelin::embeddings
