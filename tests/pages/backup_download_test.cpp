// GET /export/backup.db: the whole database as a file to download, which opens as a database
// and passes integrity_check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pages/routes.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using ::testing::StartsWith;
using testing::DatabaseTest;

TEST_F(DatabaseTest, BackupDownloadIsTheWholeDatabase) {
  db::get_db()->execute("INSERT INTO pages (url, title, body) VALUES ('https://a.test', 'Caf\xC3\xA9', 'saved')");
  Request request;
  request.path = "/export/backup.db";
  const Response response = dispatch_page_request(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/vnd.sqlite3");
  EXPECT_THAT(response.headers.get("Content-Disposition"), StartsWith("attachment; filename=murelin-backup-"));
  EXPECT_FALSE(response.headers.contains("Content-Security-Policy"));
  EXPECT_THAT(response.body, StartsWith(std::string("SQLite format 3\0", 16)));

  const std::filesystem::path file = std::filesystem::path(testing::make_temp_dir()) / "backup.db";
  std::ofstream(file, std::ios::binary) << response.body;
  {
    db::Connection copy(file.string());
    EXPECT_EQ(copy.query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(copy.query_text("SELECT title FROM pages WHERE url = 'https://a.test'"), "Caf\xC3\xA9");
    EXPECT_EQ(copy.query_int("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'saved'"), 1);
  }
  std::filesystem::remove_all(file.parent_path());
}

}  // namespace
}  // namespace murelin::handlers
