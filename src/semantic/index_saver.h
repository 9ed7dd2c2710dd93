// The background writer of the vector index file, and where that file lives.
//
// IndexSaver owns one thread for its lifetime. The thread writes the index file once the index
// has changed and then stayed unchanged for the quiet period (so a sync or an import of many
// pages is written once, at its end), or at once when a reindex asks for it. Saving never runs
// on the caller's thread; the destructor stops and joins the thread (an unsaved change is not
// lost: the next start adds the rows the file lacks). Failures to write are printed on stderr
// and retried after the next change.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace murelin::embeddings {

// "<database file>.hnsw", beside the database (murelin::database_path(), read on every call).
std::filesystem::path index_file_path();

// The identifier of this database, kept in the settings table: 32 hexadecimal characters,
// created on the first call and the same for the database's lifetime. It ties the index file to
// the database it was written from. Throws on a storage failure.
std::string database_id();

constexpr std::chrono::milliseconds DEFAULT_SAVE_QUIET_PERIOD{5000};
// The longest an orderly stop waits for the index file to be written.
constexpr std::chrono::milliseconds STOP_SAVE_BUDGET{10000};

// For an orderly stop: writes the index file (save_index) when the index is complete and has
// changed since the file was last written, so that the next start loads it instead of
// rebuilding. The write runs on a thread of its own; when it has not ended within budget, the
// stop goes on without it: the temporary file is removed (the previous file stays) and one line
// says so on standard output. A failed write is printed on stderr. Returns true when a file was
// written. Never throws. The unfinished write's thread is left behind (the process is ending).
bool save_index_before_stop(const std::filesystem::path& path, const std::string& database_id,
                            std::chrono::milliseconds budget = STOP_SAVE_BUDGET);

class IndexSaver {
 public:
  IndexSaver(std::filesystem::path path, std::string database_id,
             std::chrono::milliseconds quiet_period = DEFAULT_SAVE_QUIET_PERIOD);
  ~IndexSaver();
  IndexSaver(const IndexSaver&) = delete;
  IndexSaver& operator=(const IndexSaver&) = delete;

 private:
  void run();
  const std::filesystem::path path_;
  const std::string database_id_;
  const std::chrono::milliseconds quiet_period_;
  Mutex lock_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;     // last: starts once the members above exist
};

}  // namespace murelin::embeddings
