// Backups of the database taken while another thread keeps writing: each copy is whole (it
// passes integrity_check), self-contained, and one consistent snapshot.
#include "store/backup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/errors.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

namespace fs = std::filesystem;
using murelin::testing::DatabaseTest;
using murelin::testing::TempHome;

// What a copy holds, read on a connection of its own.
struct CopyState {
  std::string integrity, journal_mode;
  std::int64_t pages = -1, links = -1;
};

CopyState read_copy(const fs::path& file) {
  Connection copy(file.string());
  CopyState state;
  state.integrity = copy.query_text("PRAGMA integrity_check").value_or("");
  state.journal_mode = copy.query_text("PRAGMA journal_mode").value_or("");
  state.pages = copy.query_int("SELECT count(*) FROM pages").value_or(-1);
  state.links = copy.query_int("SELECT count(*) FROM links").value_or(-1);
  return state;
}

// Every page is written together with one link in one transaction, so a copy of one snapshot
// holds as many links as pages; a copy that mixed two moments would not.
TEST_F(DatabaseTest, BackupsTakenDuringWritesAreWholeAndConsistent) {
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      PooledConnection db = get_db();
      Transaction transaction(*db);
      db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'T', ?)", "https://w.test/" + std::to_string(i),
                  std::string(2000, 'x'));
      db->execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://w.test/l', 'l')", db->last_insert_rowid());
      transaction.commit();
      ++written;
    }
  });
  while (written < 50) std::this_thread::yield();

  const fs::path folder = murelin::testing::make_temp_dir();
  std::int64_t previous = 0;
  for (int i = 0; i < 4; ++i) {
    const fs::path file = folder / ("copy" + std::to_string(i) + ".db");
    backup_database_file(file);
    const CopyState state = read_copy(file);
    EXPECT_EQ(state.integrity, "ok");
    EXPECT_EQ(state.journal_mode, "delete");
    EXPECT_EQ(state.pages, state.links);
    EXPECT_GE(state.pages, previous);
    previous = state.pages;
  }
  // The download's copy, on a connection of its own, while the writer goes on.
  const fs::path download = backup_database_for_download();
  stop = true;
  writer.join();
  EXPECT_EQ(download.parent_path(), data_dir());
  const fs::path downloaded = folder / "downloaded.db";
  fs::copy_file(download, downloaded);
  fs::remove(download);
  const CopyState state = read_copy(downloaded);
  EXPECT_EQ(state.integrity, "ok");
  EXPECT_EQ(state.pages, state.links);
  EXPECT_GE(state.pages, previous);
  EXPECT_GT(written.load(), previous) << "the writer kept writing during the backups";

  // Nothing is left beside the copies or in the data directory but the database's own files.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"copy0.db", "copy1.db", "copy2.db", "copy3.db", "downloaded.db"}));
  for (const auto& entry : fs::directory_iterator(data_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("index.db", 0), 0u) << entry.path();
  }
  fs::remove_all(folder);
}

TEST_F(DatabaseTest, BackupReplacesTheDestinationWhole) {
  get_db()->execute("INSERT INTO pages (url, title, body) VALUES ('https://a.test', 'A', 'a')");
  const fs::path file = fs::path(murelin::testing::make_temp_dir()) / "copy.db";
  std::ofstream(file) << "not a database";
  backup_database_file(file);
  EXPECT_EQ(read_copy(file).pages, 1);
  // A destination that cannot be written to leaves no file behind.
  EXPECT_THROW(backup_database_file(file.parent_path() / "missing-folder" / "copy.db"), std::exception);
  EXPECT_FALSE(fs::exists(file.parent_path() / "missing-folder"));
  fs::remove_all(file.parent_path());
}

TEST(BackupFile, RefusesWithoutADatabaseAndOverTheDatabase) {
  {
    TempHome home(/*init_database=*/false);
    EXPECT_THROW(backup_database_file(fs::path(home.path()) / "copy.db"), ValueError);
    EXPECT_FALSE(fs::exists(database_path()));
  }
  TempHome home;
  EXPECT_THROW(backup_database_file(database_path()), ValueError);
  EXPECT_EQ(get_db()->query_text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace murelin::db
