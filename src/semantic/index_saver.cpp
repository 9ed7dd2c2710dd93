/*
 * Decides when the vector index goes to disk by comparing two counters: the changes made to the
 * index and the changes already in the file. IndexSaver's thread polls them and calls save_index
 * once the index has been quiet long enough or a save is requested. save_index_before_stop does a
 * last write against a deadline, on a detached thread that shares a small result record with its
 * caller. Both paths pass save_index the file path and the database's identifier, which
 * database_id creates once and keeps in the settings.
 */
#include "semantic/index_saver.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <span>
#include <stdexcept>

#include <openssl/rand.h>

#include "base/data_dirs.h"
#include "base/hex.h"
#include "semantic/vector_index.h"
#include "store/settings.h"

namespace murelin::embeddings {

std::filesystem::path index_file_path() {
  std::filesystem::path path = database_path();
  // Appends to the file name itself; operator/= would make a child path instead. "notes.db"
  // becomes "notes.db.hnsw".
  path += ".hnsw";
  return path;
}

std::string database_id() {
  static Mutex creating;  // two first callers must not make two ids
  MutexLock guard(creating);
  std::string id = settings::get(settings::DATABASE_ID);
  if (id.empty()) {
    std::uint8_t bytes[16];
    // Throwing before the set below leaves nothing stored, so a later call starts afresh.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("secure random source failed");
    id = to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
    settings::set(settings::DATABASE_ID, id);
  }
  return id;
}

IndexSaver::IndexSaver(std::filesystem::path path, std::string database_id, std::chrono::milliseconds quiet_period)
    : path_(std::move(path)),
      database_id_(std::move(database_id)),
      quiet_period_(quiet_period),
      thread_([this] { run(); }) {}

IndexSaver::~IndexSaver() {
  {
    // Setting the flag under lock_ closes the gap between the thread's check of stopping_ and its
    // wait, where a notification would be lost. The join then lasts as long as a write already
    // under way.
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void IndexSaver::run() {
  using Clock = std::chrono::steady_clock;
  // Changes are noticed by polling the counter a few times per quiet period.
  const auto poll = std::clamp(quiet_period_ / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
  // Changes made before this point are not forgotten: they still differ from the saved count, and
  // their quiet period starts now.
  std::uint64_t seen = _index_changes();
  Clock::time_point changed_at = Clock::now();
  MutexLock guard(lock_);
  while (!stopping_) {
    // lock_ is released while waiting. An early wake-up only means an early poll.
    wake_.wait_for(lock_, poll);
    if (stopping_) break;
    const std::uint64_t now_changes = _index_changes();
    if (now_changes != seen) {
      seen = now_changes;
      changed_at = Clock::now();
    }
    const bool urgent = _take_index_save_request();
    if (seen == _index_saved_changes()) continue;
    // A request skips the quiet period only; with nothing unsaved, the check above has already
    // moved on.
    if (!urgent && Clock::now() - changed_at < quiet_period_) continue;
    // Writing without lock_ lets the destructor set stopping_ meanwhile. Its notification then
    // finds no waiter, but the loop condition reads the flag again.
    guard.unlock();
    try {
      save_index(path_, database_id_);
    } catch (const std::exception& e) {
      std::cerr << "Vector index not saved: " << e.what() << std::endl;
    }
    guard.lock();
  }
}

}  // namespace murelin::embeddings

namespace murelin::embeddings {

bool save_index_before_stop(const std::filesystem::path& path, const std::string& database_id,
                            std::chrono::milliseconds budget) {
  if (_index_changes() == _index_saved_changes()) return false;
  // Shared with the writing thread, which may outlive this call.
  struct Outcome {
    Mutex lock;
    CondVar ended;
    bool done GUARDED_BY(lock) = false;
    bool written GUARDED_BY(lock) = false;
  };
  auto outcome = std::make_shared<Outcome>();
  // path and database_id are captured by value, because the caller's references may be gone while
  // a late write still runs.
  std::thread([outcome, path, database_id] {
    bool written = false;
    try {
      written = save_index(path, database_id);
    } catch (const std::exception& e) {
      std::cerr << "Vector index not saved: " << e.what() << std::endl;
    }
    // done is set after a failed write too, so the waiter need not sit out the budget; written
    // stays false then.
    MutexLock guard(outcome->lock);
    outcome->done = true;
    outcome->written = written;
    outcome->ended.notify_all();
  }).detach();
  // A fixed deadline keeps spurious wake-ups from extending the budget.
  const auto until = std::chrono::steady_clock::now() + budget;
  MutexLock guard(outcome->lock);
  while (!outcome->done) {
    // done is tested again because the write may end just as the wait times out; that counts as
    // finished.
    if (outcome->ended.wait_until(outcome->lock, until) == std::cv_status::timeout && !outcome->done) {
      std::error_code ignored;
      std::filesystem::path temporary = path;
      temporary += ".tmp";
      std::filesystem::remove(temporary, ignored);
      std::cout << ("Vector index not saved: writing it takes more than " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(budget).count()) +
                    " s; the next start rebuilds it.\n")
                << std::flush;
      return false;
    }
  }
  return outcome->written;
}

}  // namespace murelin::embeddings
