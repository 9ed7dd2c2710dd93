// GET /export/backup.db: the whole database as a file to download, which opens as a database
// and passes integrity_check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pages/routes.h"
#include "store/db.h"
#include "support/temp_home.h"
#include "web/body_file.h"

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
  // The copy is sent from its file in pieces, not held in memory; its name is gone already, so
  // nothing is left in the data directory however the download ends.
  EXPECT_EQ(response.body, "");
  ASSERT_TRUE(response.body_file);
  for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
    EXPECT_EQ(entry.path().filename().string().rfind("index.db", 0), 0u) << entry.path();
  }
  std::string bytes;
  char piece[4096];
  while (const std::size_t n = response.body_file->read(piece, sizeof piece)) bytes.append(piece, n);
  EXPECT_EQ(bytes.size(), response.body_file->size());
  EXPECT_THAT(bytes, StartsWith(std::string("SQLite format 3\0", 16)));

  const std::filesystem::path file = std::filesystem::path(testing::make_temp_dir()) / "backup.db";
  std::ofstream(file, std::ios::binary) << bytes;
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
