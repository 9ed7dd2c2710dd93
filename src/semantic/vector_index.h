// The in-memory vector index over all stored chunk vectors (HNSW in cosine space, hnswlib).
// The graph holds each vector quantised to int8 codes with one scale (quantised.h), a quarter
// of its float32 size; a search takes the index's nearest candidates and re-scores them with
// the full float32 vectors of their chunk rows, so that scores and order are those of the
// exact vectors.
//
// Invariant: label i of the index stands for chunk id _hnsw_ids[i]; the index holds exactly as
// many elements as the id list. Both change only under _hnsw_lock, which additions hold for
// their whole run, a rebuild only to put its new index in place, and searches while they
// query and translate labels. A label
// whose chunk row is gone (replaced, deleted) is stale: it stays until the next rebuild and
// lookups skip it. At start the index is loaded from its file (index_file.h) when that file
// matches the table, else rebuilt from the table; a saver thread (index_saver.h) writes the
// file after changes, and an orderly stop (SIGTERM, SIGINT) writes a changed index before the
// process ends. An index built or loaded from the whole table is "complete"; one that
// additions created holds only what was stored since the start and is never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "semantic/model.h"
#include "store/sqlite.h"

namespace murelin::embeddings {

constexpr std::size_t HNSW_M = 16;
constexpr std::size_t HNSW_EF_CONSTRUCTION = 200;
constexpr std::size_t HNSW_EF = 50;
constexpr std::size_t INITIAL_CAPACITY = 1024;
// Rows per read while rebuilding: memory holds one such block of full vectors at a time.
constexpr std::int64_t BATCH_SIZE = 50000;
// Candidates whose full vectors one statement reads while re-scoring.
constexpr std::size_t RESCORE_READ = 500;
// A file whose stale labels are more than a quarter of its labels is not loaded: the rebuild
// then gives a smaller graph whose neighbour places all hold live chunks.
constexpr std::size_t MAX_STALE_DIVISOR = 4;

// Rebuilds the index from every chunk row (read in blocks of BATCH_SIZE in chunk id order, each
// quantised and added in parallel on all cores before the next is read) and puts it in place;
// with no rows the index is cleared. Reads through db when given, else through a connection
// borrowed for each block. Vectors added to the old
// index while the rebuild ran are carried over into the new one. Throws on a storage failure
// or a BLOB that is not DIMS little-endian float32 values; the index then stays as it was.
// threads: how many threads insert (0: one per core; benchmarks compare against 1).
void build_index(db::Connection* db = nullptr, std::size_t threads = 0);

// Loads the index file at path (either format of index_file.h: a file of the float format is
// quantised while it is read, and counts as changed so that the saver writes it in the current
// one) when it was written for database_id, marks its labels whose row
// is gone as deleted (searches then skip them as a rebuild would have dropped them), adds the
// rows it does not hold (read by id, BATCH_SIZE vectors at a time) and puts it in place,
// carrying over additions made meanwhile as build_index does. Returns false, with the reason in
// *why and the index untouched, when the file is missing, foreign, truncated or corrupt, older
// than the table's id counter says it can be, or has too many stale labels (callers rebuild
// then). Throws like build_index on a storage failure or a bad BLOB.
bool load_index(const std::filesystem::path& path, const std::string& database_id, std::string* why,
                db::Connection* db = nullptr);

// Writes the index to path (crash-safely: temporary file, fsync, rename, fsync of the folder)
// when it is complete, or removes path when the complete index is empty. The graph is
// serialised under the index lock; the flush to disk runs without it. Returns false without
// writing when the index is not complete. Throws IndexFileError when the file cannot be
// written (the previous file then stays).
bool save_index(const std::filesystem::path& path, const std::string& database_id);

// Change counters for the saver: every put-in-place and addition counts one change; the saved
// count is the change count the file on disk corresponds to.
std::uint64_t _index_changes();
std::uint64_t _index_saved_changes();
// Asks the saver to write the index now instead of after the quiet period (end of a reindex).
void _request_index_save();
// Returns and clears that request.
bool _take_index_save_request();

// Adds one vector per chunk id (matrix rows in the order of the ids; float16 rows are widened;
// each quantised) with labels from the current length of the id list upwards, creating the index (capacity
// INITIAL_CAPACITY) when there is none. When the index is too small for the additions, its
// capacity becomes max(2 × needed, 2 × capacity). Throws std::invalid_argument when the counts
// differ.
void _add_to_index(const std::vector<std::int64_t>& chunk_ids, const Matrix& embeddings_matrix);

// The chunk ids and exact cosine distances of the nearest chunks to query (DIMS float32 values,
// any length), nearest first: the index's min(3 × limit, labels) nearest candidates re-scored
// with _rescore; so a stale label's chunk is left out. Empty without an index. Reads through db
// when given, else through a borrowed connection, after the index lock is released. Throws on a
// storage failure or a bad BLOB.
std::vector<std::pair<std::int64_t, float>> _nearest_chunks(const float* query, std::size_t limit,
                                                            db::Connection* db = nullptr);

// The chunk ids and quantised cosine distances of the index's min(k, labels) nearest vectors to
// query, nearest first (the query is quantised as the vectors are); empty without an index. The
// search and the translation of labels happen under one hold of the index lock.
std::vector<std::pair<std::int64_t, float>> _index_candidates(const float* query, std::size_t k);

// Replaces each hit's distance by the exact cosine distance of query to its chunk row's float32
// vector (read RESCORE_READ rows per statement), drops hits whose row is gone, and orders them
// nearest first (equal distances keep the hits' order).
std::vector<std::pair<std::int64_t, float>> _rescore(const float* query, std::vector<std::pair<std::int64_t, float>> hits,
                                                     db::Connection* db = nullptr);

// True when there is no index or it holds no label.
bool _index_is_empty();

}  // namespace murelin::embeddings
