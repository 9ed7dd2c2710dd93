// The vector index file: one HNSW graph with its label -> chunk id list, written beside the
// database so that a start can load it instead of rebuilding the graph from every chunk row.
//
// Layout (native little-endian): magic "MRLNHNSW", format version (u32), dims (u32), length of
// the database id (u32, at most MAX_DATABASE_ID) and its bytes, the largest chunk id indexed
// (i64), the label count n (u64), the payload length (u64), the payload checksum (u64); then the
// payload: n chunk ids (i64, label order), the graph's entry point (u32) and top level (i32),
// n level-0 records of the graph's fixed record size, and for each element the byte length of
// its upper-level links (u32) followed by those bytes.
//
// A level-0 record is the element's link list, its vector and its label, as hnswlib lays it out.
// Format version 2 holds the vectors quantised (quantised.h); version 1 held them as DIMS
// float32 values (a unit vector), and is still read: its vectors are quantised on the way in,
// its graph kept as it is.
//
// The file is written for one HNSW configuration (DIMS, HNSW_M); a file of another
// configuration is refused. Reading never allocates more than the file's size justifies: every
// count is checked against the bytes that remain before anything is reserved.
//
// Not thread-safe on its own: callers hold the vector index lock while the graph is read or
// written here (vector_index.cpp does).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace murelin::embeddings {

constexpr std::uint32_t INDEX_FILE_VERSION = 2;
// The format before the vectors were quantised: read, never written.
constexpr std::uint32_t FLOAT_INDEX_FILE_VERSION = 1;
constexpr std::size_t MAX_DATABASE_ID = 64;

// Why a file could not be used: its text names the case (missing, other database, truncated,
// corrupt...), for the one line the start-up prints before it rebuilds instead.
struct IndexFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An HNSW graph in hnswlib's own memory layout, as the file stores it. hnswlib's headers can be
// compiled into one translation unit only, so the vector index fills this view from its graph
// (or points it into a new graph to read into) and this file never sees hnswlib types.
struct GraphView {
  std::size_t count = 0;         // elements
  std::size_t record_bytes = 0;  // one level-0 record (links, vector, label)
  std::size_t vector_at = 0;     // where the quantised vector starts in a record
  std::size_t upper_bytes = 0;   // the link list of one upper level of one element
  std::uint32_t entry = 0;       // entry point element
  std::int32_t top = 0;          // its level
  char* level0 = nullptr;        // count × record_bytes
  char** upper = nullptr;        // per element: its upper-level lists (levels × upper_bytes), malloc'd
  int* levels = nullptr;         // per element: its top level
};

// An open temporary file holding a complete index; commit() makes it durable and puts it in
// place of path (fsync, rename, fsync of the folder). Destroying it uncommitted removes the
// temporary file. Throws IndexFileError on any failed write.
class PendingIndexFile {
 public:
  PendingIndexFile(std::filesystem::path path, std::filesystem::path temporary, int fd);
  ~PendingIndexFile();
  PendingIndexFile(const PendingIndexFile&) = delete;
  PendingIndexFile& operator=(const PendingIndexFile&) = delete;
  void commit();

 private:
  std::filesystem::path path_;
  std::filesystem::path temporary_;
  int fd_;
};

// Writes graph and ids (label order; the largest chunk id is taken from them) for database_id
// to a temporary file in path's folder and returns it, not yet durable: the caller commits it
// once it has released the index lock, so that the slow flush never holds searches back.
std::unique_ptr<PendingIndexFile> write_index_file(const std::filesystem::path& path, const std::string& database_id,
                                                   const GraphView& graph, const std::vector<std::int64_t>& ids);

// Reads a file written by write_index_file in two steps: the constructor checks the header
// (magic, version, dims, database id, lengths) and bounds the element count by the bytes present;
// read() then fills ids and the view, whose level0, upper and levels the caller has allocated for
// count() elements and whose record_bytes, vector_at and upper_bytes it has set (record_bytes
// holding a quantised vector). A file of FLOAT_INDEX_FILE_VERSION is read a block of records at
// a time, each record's float32 vector quantised into the view's record. read() mallocs the upper
// lists it stores in upper[] and sets their levels (the caller frees them, also after a
// failure) and checks the checksum last. Both throw IndexFileError when the file is missing, of
// another database, format or configuration, truncated or corrupt.
class IndexFileReader {
 public:
  IndexFileReader(const std::filesystem::path& path, const std::string& database_id, std::size_t record_bytes);
  // The file's format version: INDEX_FILE_VERSION or FLOAT_INDEX_FILE_VERSION.
  std::uint32_t version() const { return version_; }
  ~IndexFileReader();
  IndexFileReader(const IndexFileReader&) = delete;
  IndexFileReader& operator=(const IndexFileReader&) = delete;
  std::size_t count() const { return count_; }
  std::int64_t max_chunk_id() const { return max_chunk_id_; }
  void read(std::vector<std::int64_t>& ids, GraphView& graph);

 private:
  int fd_ = -1;
  std::uint64_t remaining_ = 0;
  std::size_t count_ = 0;
  std::uint32_t version_ = 0;
  std::size_t file_record_bytes_ = 0;  // a level-0 record as the file holds it
  std::int64_t max_chunk_id_ = 0;
  std::uint64_t checksum_ = 0;
};

// The checksum that a file's header holds over its payload bytes (it guards against torn and
// damaged files, not against tampering).
std::uint64_t payload_checksum(const void* payload, std::size_t size);

// Checks that every link list of the view names elements below count and holds at most
// max_links0 (level 0) or max_links (upper levels) links, that levels stay within the top
// level and that the entry point is an element of that level. Throws IndexFileError.
void check_graph(const GraphView& graph, std::size_t max_links0, std::size_t max_links);

}  // namespace murelin::embeddings
