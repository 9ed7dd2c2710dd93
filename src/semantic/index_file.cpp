/*
 * Saves an HNSW graph to disk and loads it back, treating the bytes read as possibly damaged.
 * Writing streams the graph through a buffered, checksumming writer into a temporary file, patches
 * the counts into the header at the end, and hands back a pending object whose commit renames it
 * over the real path. Loading takes two steps on one descriptor: the constructor validates the
 * header and bounds the count, then read() continues at the payload and fills memory the caller
 * sized from count(). Link ids and levels are checked by neither step, so check_graph has to run
 * before the graph is searched.
 */
#include "semantic/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "semantic/model.h"
#include "semantic/quantised.h"

namespace murelin::embeddings {

namespace {

constexpr char MAGIC[8] = {'M', 'R', 'L', 'N', 'H', 'N', 'S', 'W'};
// Far above any level hnswlib draws for M 16 (the chance of level L is 16^-L).
constexpr std::size_t MAX_LEVEL = 32;

std::string errno_text() { return std::strerror(errno); }

// A 64-bit checksum over a byte stream fed in pieces of any size (8-byte words, multiply and
// rotate); it guards against torn and damaged files, not against tampering.
class Checksum {
 public:
  // Completes a carried word first, then mixes whole words, then carries the rest, so the result
  // does not depend on how the stream was split. Adding 4 bytes and then 12 carries 4, fills that
  // word with the next 4, and mixes the last 8 directly.
  void add(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    total_ += size;
    while (size > 0 && carried_ > 0) {
      carry_[carried_++] = *bytes++;
      --size;
      if (carried_ == 8) {
        mix(load(carry_));
        carried_ = 0;
      }
    }
    for (; size >= 8; size -= 8, bytes += 8) mix(load(bytes));
    while (size-- > 0) carry_[carried_++] = *bytes++;
  }
  // Works on a copy of the state, so more bytes can be added afterwards. Mixing in the total
  // length separates streams whose zero-padded tails look alike, such as one byte and the same
  // byte followed by a zero.
  std::uint64_t value() const {
    std::uint64_t h = h_;
    std::uint8_t tail[8] = {};
    std::memcpy(tail, carry_, carried_);
    h = step(h, load(tail));
    return step(h, total_);
  }

 private:
  static std::uint64_t load(const std::uint8_t* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  // A multiplication carries differences only towards higher bits; the rotation brings them back
  // down before the second multiplication. Changing a constant or the order makes existing files
  // fail their checksum.
  static std::uint64_t step(std::uint64_t h, std::uint64_t w) {
    h ^= w * 0x9E3779B97F4A7C15ULL;
    h = (h << 31) | (h >> 33);
    return h * 0xC2B2AE3D27D4EB4FULL;
  }
  void mix(std::uint64_t w) { h_ = step(h_, w); }
  std::uint64_t h_ = 0x27D4EB2F165667C5ULL;
  std::uint64_t total_ = 0;
  std::uint8_t carry_[8] = {};
  std::size_t carried_ = 0;
};

// Written and read as raw bytes, so the field order and sizes are the file format. The three u32
// fields follow the 8 magic bytes without padding, 20 bytes in all.
struct FixedHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t dims;
  std::uint32_t id_length;
};
struct CountsHeader {
  std::int64_t max_chunk_id;
  std::uint64_t count;
  std::uint64_t payload_bytes;
  std::uint64_t checksum;
};

// Buffered writes to a file descriptor, checksumming what it is told to.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) { buffer_.reserve(CAPACITY); }
  // The buffer is flushed before a piece that would not fit, so bytes reach the file in call order
  // even when a large piece bypasses the buffer. Header parts pass payload = false, which keeps
  // them out of the checksum.
  void put(const void* data, std::size_t size, bool payload = true) {
    if (payload) checksum_.add(data, size);
    const auto* bytes = static_cast<const char*>(data);
    if (buffer_.size() + size > CAPACITY) flush();
    if (size >= CAPACITY) {
      write_all(bytes, size);
    } else {
      buffer_.insert(buffer_.end(), bytes, bytes + size);
    }
  }
  template <class T>
  void put_pod(const T& value) {
    put(&value, sizeof value);
  }
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::uint64_t checksum() const { return checksum_.value(); }

 private:
  static constexpr std::size_t CAPACITY = 1 << 20;
  // write() may accept only part of the data, so the loop goes on from where it stopped and
  // repeats a call interrupted by a signal.
  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw IndexFileError("cannot write the index file: " + errno_text());
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  int fd_;
  std::vector<char> buffer_;
  Checksum checksum_;
};

// Reads exactly the bytes asked for, or throws "truncated"; checksums payload reads.
class Reader {
 public:
  Reader(int fd, std::uint64_t size) : fd_(fd), remaining_(size) {}
  void get(void* data, std::size_t size, bool payload = true) {
    // Tested before any byte is read, so a damaged length cannot make a read run past the size the
    // file had when it was opened.
    if (size > remaining_) throw IndexFileError("truncated");
    auto* bytes = static_cast<char*>(data);
    std::size_t left = size;
    while (left > 0) {
      const ssize_t n = ::read(fd_, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IndexFileError("unreadable: " + errno_text());
      if (n == 0) throw IndexFileError("truncated");
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    remaining_ -= size;
    if (payload) checksum_.add(data, size);
  }
  template <class T>
  T get_pod() {
    T value;
    get(&value, sizeof value);
    return value;
  }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t checksum() const { return checksum_.value(); }

 private:
  int fd_;
  std::uint64_t remaining_;
  Checksum checksum_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Copied with memcpy because a list sits at a byte offset in a char block and need not be aligned;
// on a little-endian machine the first two bytes are the low half of the head.
std::uint16_t link_count(const char* list) {
  std::uint16_t count;
  std::memcpy(&count, list, sizeof count);
  return count;
}

// One link list: a 4-byte head (count in its low 16 bits, a deletion mark above) and the ids.
void check_links(const char* list, std::size_t max_links, std::size_t n) {
  const std::uint16_t count = link_count(list);
  // This test has to precede the loop: a count above max_links would send it past the end of the
  // list.
  if (count > max_links) throw IndexFileError("corrupt (over-full link list)");
  const char* ids = list + sizeof(std::uint32_t);
  for (std::uint16_t j = 0; j < count; ++j) {
    std::uint32_t id;
    std::memcpy(&id, ids + j * sizeof id, sizeof id);
    if (id >= n) throw IndexFileError("corrupt (link out of range)");
  }
}

// Reads the level-0 records of a float-format file into the view, quantising each vector.
void read_float_records(Reader& in, GraphView& graph, std::size_t file_record_bytes) {
  // A record of the float format: the same links before the vector, the same label after it.
  const std::size_t float_bytes = DIMS * sizeof(float);
  // The label is whatever the record holds beyond links and quantised vector. The sum below
  // matches only when the view's record_bytes equals the one given to the constructor.
  const std::size_t label_bytes = graph.record_bytes - graph.vector_at - QUANTISED_BYTES;
  if (graph.vector_at + float_bytes + label_bytes != file_record_bytes) throw IndexFileError("another graph layout");
  // Converting in blocks limits the extra memory to 4096 file records, however large the graph is.
  constexpr std::size_t BLOCK = 4096;
  std::vector<char> block(BLOCK * file_record_bytes);
  float vector[DIMS];
  for (std::size_t from = 0; from < graph.count; from += BLOCK) {
    const std::size_t count = std::min(BLOCK, graph.count - from);
    in.get(block.data(), count * file_record_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      const char* source = block.data() + i * file_record_bytes;
      // File and memory records differ in size, so source and target advance by different strides.
      char* target = graph.level0 + (from + i) * graph.record_bytes;
      std::memcpy(target, source, graph.vector_at);
      // Copied out to a real float array first, since the vector's place inside the block need not
      // be aligned for float.
      std::memcpy(vector, source + graph.vector_at, float_bytes);
      quantise(vector, target + graph.vector_at);
      std::memcpy(target + graph.vector_at + QUANTISED_BYTES, source + graph.vector_at + float_bytes, label_bytes);
    }
  }
}

}  // namespace

// Takes ownership of fd: the destructor or commit() closes it.
PendingIndexFile::PendingIndexFile(std::filesystem::path path, std::filesystem::path temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

PendingIndexFile::~PendingIndexFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

void PendingIndexFile::commit() {
  if (::fsync(fd_) != 0) throw IndexFileError("cannot flush the index file: " + errno_text());
  const int fd = fd_;
  // Given up before close() so that the destructor neither closes the descriptor twice nor touches
  // the temporary file; from here this function removes that file itself. A failed fsync above
  // leaves fd_ set, and the destructor cleans up.
  fd_ = -1;
  if (::close(fd) != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
    // Taken before remove(), which may overwrite errno.
    const std::string why = errno_text();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
    throw IndexFileError("cannot put the index file in place: " + why);
  }
  // The rename itself must survive a crash: flush the folder's entry too.
  Fd folder{::open(path_.parent_path().empty() ? "." : path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY)};
  // A throw here comes after the rename, so the new file already stands at path_.
  if (folder.fd < 0 || ::fsync(folder.fd) != 0) throw IndexFileError("cannot flush the index folder: " + errno_text());
}

std::unique_ptr<PendingIndexFile> write_index_file(const std::filesystem::path& path, const std::string& database_id,
                                                   const GraphView& graph, const std::vector<std::int64_t>& ids) {
  if (database_id.size() > MAX_DATABASE_ID) throw IndexFileError("database id too long");
  if (ids.size() != graph.count) throw IndexFileError("labels and chunk ids differ in number");
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // O_TRUNC empties a leftover from an interrupted run. The name is fixed per path, so only one
  // pending file for a path may exist at a time.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw IndexFileError("cannot create " + temporary.string() + ": " + errno_text());
  // From here the pending object owns the descriptor, and any throw below removes the half-written
  // file.
  auto pending = std::make_unique<PendingIndexFile>(path, temporary, fd);

  const std::size_t n = ids.size();
  FixedHeader fixed{};
  std::memcpy(fixed.magic, MAGIC, sizeof MAGIC);
  fixed.version = INDEX_FILE_VERSION;
  fixed.dims = static_cast<std::uint32_t>(DIMS);
  fixed.id_length = static_cast<std::uint32_t>(database_id.size());
  Writer out(fd);
  out.put(&fixed, sizeof fixed, false);
  out.put(database_id.data(), database_id.size(), false);
  // With a 36-byte database id this is 20 + 36 + 32 = 88, which puts the counts at offset 56.
  const std::size_t header_bytes = sizeof fixed + database_id.size() + sizeof(CountsHeader);
  CountsHeader counts{};
  out.put(&counts, sizeof counts, false);  // filled in once the payload is written

  std::uint64_t payload = 0;
  // Counts payload bytes as they are written; the reader demands that this number equals exactly
  // what follows the header.
  auto put = [&](const void* data, std::size_t size) {
    out.put(data, size);
    payload += size;
  };
  put(ids.data(), n * sizeof(std::int64_t));
  put(&graph.entry, sizeof graph.entry);
  put(&graph.top, sizeof graph.top);
  put(graph.level0, n * graph.record_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    // An element at level 2 stores 2 × upper_bytes; one at level 0 stores just the zero length,
    // and its upper pointer is not read.
    const auto bytes = static_cast<std::uint32_t>(graph.levels[i] > 0 ? graph.upper_bytes * graph.levels[i] : 0);
    put(&bytes, sizeof bytes);
    if (bytes) put(graph.upper[i], bytes);
  }
  // Must come before the pwrite below: a small index may still sit wholly in the buffer, and
  // flushing it later would put the zeroed counts over the real ones.
  out.flush();

  counts.max_chunk_id = ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end());
  counts.count = n;
  counts.payload_bytes = payload;
  counts.checksum = out.checksum();
  const auto at = static_cast<off_t>(header_bytes - sizeof counts);
  if (::pwrite(fd, &counts, sizeof counts, at) != static_cast<ssize_t>(sizeof counts)) {
    throw IndexFileError("cannot write the index file: " + errno_text());
  }
  return pending;
}

IndexFileReader::IndexFileReader(const std::filesystem::path& path, const std::string& database_id,
                                 std::size_t record_bytes) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw IndexFileError(errno == ENOENT ? "no index file" : "cannot open the index file: " + errno_text());
  // The destructor does not run when a constructor throws, so the handler below closes the
  // descriptor.
  try {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw IndexFileError("cannot read the index file: " + errno_text());
    Reader in(fd_, static_cast<std::uint64_t>(st.st_size));
    FixedHeader fixed{};
    in.get(&fixed, sizeof fixed, false);
    if (std::memcmp(fixed.magic, MAGIC, sizeof MAGIC) != 0) throw IndexFileError("not an index file");
    if (fixed.version != INDEX_FILE_VERSION && fixed.version != FLOAT_INDEX_FILE_VERSION) {
      throw IndexFileError("format version " + std::to_string(fixed.version));
    }
    version_ = fixed.version;
    file_record_bytes_ = record_bytes;
    if (version_ == FLOAT_INDEX_FILE_VERSION) {
      if (record_bytes < QUANTISED_BYTES) throw IndexFileError("another graph layout");
      // Only the vector differs between the formats, so the old record size is the current one
      // with the quantised bytes swapped for DIMS floats.
      file_record_bytes_ = record_bytes - QUANTISED_BYTES + DIMS * sizeof(float);
    }
    if (fixed.dims != DIMS) throw IndexFileError("vectors of " + std::to_string(fixed.dims) + " dimensions");
    if (fixed.id_length > MAX_DATABASE_ID) throw IndexFileError("corrupt (database id length)");
    std::string id(fixed.id_length, '\0');
    in.get(id.data(), id.size(), false);
    if (id != database_id) throw IndexFileError("written for another database");
    CountsHeader counts{};
    in.get(&counts, sizeof counts, false);
    if (counts.payload_bytes != in.remaining()) {
      throw IndexFileError(counts.payload_bytes > in.remaining() ? "truncated" : "corrupt (trailing bytes)");
    }
    // Bound the count by the bytes present before anyone allocates for it.
    const std::uint64_t fixed_payload = sizeof(std::uint32_t) + sizeof(std::int32_t);
    const std::uint64_t per_element = sizeof(std::int64_t) + file_record_bytes_ + sizeof(std::uint32_t);
    // Dividing instead of multiplying keeps a huge count from overflowing the test. If per_element
    // were 112 and 1128 bytes remained, (1128 - 8) / 112 would allow at most 10 elements.
    if (in.remaining() < fixed_payload || counts.count > (in.remaining() - fixed_payload) / per_element) {
      throw IndexFileError("truncated");
    }
    if (counts.count == 0) throw IndexFileError("empty");
    count_ = static_cast<std::size_t>(counts.count);
    max_chunk_id_ = counts.max_chunk_id;
    checksum_ = counts.checksum;
    // The descriptor now stands at the first payload byte. read() carries on from that position
    // without seeking, so it can be called once per reader.
    remaining_ = in.remaining();
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

IndexFileReader::~IndexFileReader() { ::close(fd_); }


void IndexFileReader::read(std::vector<std::int64_t>& ids, GraphView& graph) {
  Reader in(fd_, remaining_);
  const std::size_t n = count_;
  graph.count = n;
  ids.resize(n);
  in.get(ids.data(), n * sizeof(std::int64_t));
  graph.entry = in.get_pod<std::uint32_t>();
  graph.top = in.get_pod<std::int32_t>();
  if (version_ == INDEX_FILE_VERSION) {
    in.get(graph.level0, n * graph.record_bytes);
  } else {
    read_float_records(in, graph, file_record_bytes_);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto bytes = in.get_pod<std::uint32_t>();
    // Leaves upper[i] and levels[i] as the caller set them, so they must start out as null and 0.
    if (bytes == 0) continue;
    // The length has to be a whole number of levels, at most MAX_LEVEL; the quotient becomes the
    // element's level below.
    if (bytes % graph.upper_bytes != 0 || bytes / graph.upper_bytes > MAX_LEVEL) {
      throw IndexFileError("corrupt (link list size)");
    }
    if (bytes > in.remaining()) throw IndexFileError("truncated");
    // Stored in the view before it is filled, so the caller can still free it when the read fails.
    graph.upper[i] = static_cast<char*>(std::malloc(bytes));
    if (!graph.upper[i]) throw std::bad_alloc();
    graph.levels[i] = static_cast<int>(bytes / graph.upper_bytes);
    in.get(graph.upper[i], bytes);
  }
  if (in.remaining() != 0) throw IndexFileError("corrupt (trailing bytes)");
  // Until this passes, everything in ids and the view is unverified and must be thrown away on
  // failure.
  if (in.checksum() != checksum_) throw IndexFileError("checksum mismatch");
  // Starts from 0, so the comparison with the header relies on chunk ids not being negative.
  std::int64_t max_id = 0;
  for (std::int64_t id : ids) max_id = std::max(max_id, id);
  if (max_id != max_chunk_id_) throw IndexFileError("corrupt (largest chunk id)");
}

// Pieces do not affect the sum, so one call over the whole payload gives the value the writer
// built up write by write.
std::uint64_t payload_checksum(const void* payload, std::size_t size) {
  Checksum checksum;
  checksum.add(payload, size);
  return checksum.value();
}

void check_graph(const GraphView& graph, std::size_t max_links0, std::size_t max_links) {
  const std::size_t n = graph.count;
  // The order matters: entry is bounded before it indexes levels. An empty graph fails here too,
  // because no entry is below 0.
  if (graph.entry >= n || graph.top < 0 || graph.levels[graph.entry] != graph.top) {
    throw IndexFileError("corrupt (entry point)");
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (graph.levels[i] > graph.top) throw IndexFileError("corrupt (element level)");
    check_links(graph.level0 + i * graph.record_bytes, max_links0, n);
    for (int level = 1; level <= graph.levels[i]; ++level) {
      // Level 0 links live in the record itself, so the list of level 1 is at offset 0 of the
      // upper block and that of level 3 at 2 × upper_bytes.
      check_links(graph.upper[i] + (level - 1) * graph.upper_bytes, max_links, n);
    }
  }
}

}  // namespace murelin::embeddings
