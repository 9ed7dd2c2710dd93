#include "store/backup.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "store/db.h"

namespace murelin::db {
namespace {

// The longest a backup waits for a source that is locked (a connection recovering the log).
constexpr std::chrono::seconds BUSY_WAIT{10};

// A new empty file beside path, named after it; removed on destruction unless kept.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& beside) {
    std::string name = beside.string() + ".partial-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      throw std::filesystem::filesystem_error("Cannot create a temporary file", std::filesystem::path(name),
                                              std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    path_ = name;
  }
  ~TemporaryFile() {
    if (!kept_) {
      std::error_code ignored;
      std::filesystem::remove(path_, ignored);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

struct BackupDeleter {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

// Copies source into the empty database destination is open on, in one step.
void copy_pages(Connection& source, Connection& destination) {
  std::unique_ptr<sqlite3_backup, BackupDeleter> backup(
      sqlite3_backup_init(destination.handle(), "main", source.handle(), "main"));
  if (!backup) throw SqliteError(sqlite3_errmsg(destination.handle()), sqlite3_errcode(destination.handle()));
  const auto give_up = std::chrono::steady_clock::now() + BUSY_WAIT;
  int rc = SQLITE_OK;
  while (true) {
    // All pages at once: one read transaction on the source, so one consistent snapshot.
    rc = sqlite3_backup_step(backup.get(), -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE) throw SqliteError(std::string("Backup failed: ") + sqlite3_errstr(rc), rc);
  if (finished != SQLITE_OK) throw SqliteError(sqlite3_errmsg(destination.handle()), finished);
}

}  // namespace

void backup_database(Connection& source, const std::filesystem::path& destination) {
  TemporaryFile partial(destination);
  {
    Connection copy(partial.path().string());
    copy_pages(source, copy);
  }
  {
    // The source's header came along and marks the copy as in write-ahead-log mode, which a
    // connection reads when it opens the file: this one turns the copy into one self-contained
    // file again.
    Connection copy(partial.path().string());
    copy.exec("PRAGMA journal_mode=DELETE");
  }
  std::filesystem::rename(partial.path(), destination);
  partial.keep();
}

void backup_database_file(const std::filesystem::path& destination) {
  const std::filesystem::path database = database_path();
  if (!std::filesystem::is_regular_file(database)) throw ValueError("No database at " + database.string());
  std::error_code error;
  if (std::filesystem::equivalent(database, destination, error)) {
    throw ValueError("The backup cannot replace the database itself: " + destination.string());
  }
  Connection source(database.string());
  source.set_busy_timeout(10000);
  backup_database(source, destination);
}

std::filesystem::path backup_database_for_download() {
  TemporaryFile file(data_dir() / "backup.db");
  {
    Connection source(database_path().string());
    source.set_busy_timeout(10000);
    source.exec("PRAGMA cache_size=-" + std::to_string(BACKUP_CACHE_KIB));
    source.exec("PRAGMA mmap_size=0");
    backup_database(source, file.path());
  }
  file.keep();
  return file.path();
}

}  // namespace murelin::db
