// murelin --backup FILE: the same consistent copy as the download, written from the command line
// while another Murelin process runs on the database and after it has stopped; nothing else is
// started, and without a database nothing is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/sqlite.h"
#include "support/murelin_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace murelin::app {
namespace {

using murelin::testing::make_temp_dir;
using murelin::testing::MurelinProcess;
namespace fs = std::filesystem;

int run_backup(const std::string& home, const std::string& file) {
  MurelinProcess::Options options;
  options.home = home;
  options.args = {"--backup", file};
  options.wait_until_running = false;
  MurelinProcess backup(options);
  return backup.wait_exit(std::chrono::seconds(30));
}

std::int64_t pages_in(const std::string& file) {
  db::Connection copy(file);
  EXPECT_EQ(copy.query_text("PRAGMA integrity_check"), "ok") << file;
  return copy.query_int("SELECT count(*) FROM pages").value_or(-1);
}

TEST(BackupCommand, CopiesWhileMurelinRunsAndAfterItStopped) {
  const std::string home = make_temp_dir();
  MurelinProcess::prepare_home(home);
  const std::string database = home + "/.murelin/index.db";
  {
    MurelinProcess::Options options;
    options.home = home;
    MurelinProcess running(options);
    // A write beside the running program, as its own writes would be.
    db::Connection writer(database);
    writer.set_busy_timeout(10000);
    writer.execute("INSERT INTO pages (url, title, body) VALUES ('https://a.test', 'A', 'a')");
    EXPECT_EQ(run_backup(home, home + "/while-running.db"), 0);
    EXPECT_EQ(pages_in(home + "/while-running.db"), 1);
    // The running program goes on serving.
    EXPECT_EQ(murelin::testing::http_get(running.port(), "/pages").status, 200);
    writer.execute("INSERT INTO pages (url, title, body) VALUES ('https://b.test', 'B', 'b')");
  }
  EXPECT_EQ(run_backup(home, home + "/stopped.db"), 0);
  EXPECT_EQ(pages_in(home + "/stopped.db"), 2);
  fs::remove_all(home);
}

TEST(BackupCommand, WithoutADatabaseFailsAndMakesNothing) {
  const std::string home = make_temp_dir();
  EXPECT_EQ(run_backup(home, home + "/copy.db"), 1);
  EXPECT_TRUE(fs::is_empty(home));
  fs::remove_all(home);
}

}  // namespace
}  // namespace murelin::app
