/*
 * Checks the database layout from two sides: what a fresh database contains, and what init_db()
 * makes of files with older layouts. The fresh tests use the fixture's database and let triggers
 * and foreign keys do their work before counting rows. The upgrade tests start from an empty home,
 * write old tables through a plain connection, close it, and only then call init_db() and look at
 * the result through the pool.
 */
#include <filesystem>

#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using murelin::testing::DatabaseTest;
using murelin::testing::TempHome;
using Columns = std::vector<std::string>;

// A query without a value gives -1, which no count can equal, so it fails the comparison instead
// of passing as 0.
int64_t count(Connection& db, const std::string& sql) { return db.query_int(sql).value_or(-1); }

TEST_F(DatabaseTest, FreshDatabaseHasSchemaInOrderAndIsIdempotent) {
  EXPECT_TRUE(std::filesystem::exists(database_path()));
  PooledConnection db = get_db();
  EXPECT_EQ(db->column_names("pages"),
            (Columns{"id", "url", "title", "body", "note", "last_modified", "reticulum_dest", "summary"}));
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 6);
  // SQLite's automatic indexes for UNIQUE columns have names beginning with sqlite_ and are not
  // counted.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 9);
  EXPECT_EQ(db->query_text("PRAGMA journal_mode"), "wal");

  db->execute("INSERT INTO pages (url, title, body) VALUES ('https://a.test', 'A', 'body')");
  auto stamp = db->query_text("SELECT last_modified FROM pages");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size(), 19u);  // UTC default, YYYY-MM-DDTHH:MM:SS

  // The definitions of all tables, indexes and triggers as one text, so a second init_db() that
  // adds or alters any of them shows up below.
  auto schema = db->query_text("SELECT group_concat(sql, ';') FROM sqlite_master");
  init_db();
  EXPECT_EQ(db->query_text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  // The row inserted before the second init_db() is still there, so no table was dropped and built
  // again.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM pages"), 1);
}

TEST_F(DatabaseTest, TriggersKeepFullTextIndexInStep) {
  PooledConnection db = get_db();
  db->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://a.test', 'T', 'b', 'oldnote')");
  // The word is pasted into the SQL, which suits only plain words like the ones used here.
  auto matches = [&](const char* word) {
    return count(*db, std::string("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH '") + word + "'");
  };
  EXPECT_EQ(matches("oldnote"), 1);
  db->execute("UPDATE pages SET note = 'newnote'");
  // An update has to take the old words out of the index as well as add the new ones.
  EXPECT_EQ(matches("oldnote"), 0);
  EXPECT_EQ(matches("newnote"), 1);
  db->execute("DELETE FROM pages");
  EXPECT_EQ(matches("newnote"), 0);
  // Adds no row: the full-text module takes this as a command to check its index and raises an
  // error if it is damaged.
  db->execute("INSERT INTO pages_fts(pages_fts) VALUES ('integrity-check')");
}

TEST_F(DatabaseTest, DeletingSubscriptionCascadesToRemotePagesAndChunks) {
  PooledConnection db = get_db();
  db->execute("INSERT INTO subscriptions (dest_hash) VALUES ('00112233445566778899aabbccddeeff')");
  // The subscription is the first row of its table and has the id 1, as does the remote page the
  // chunk refers to.
  db->execute("INSERT INTO remote_pages (subscription_id, url, title) VALUES (1, 'https://r.test', 'remoteword')");
  db->execute("INSERT INTO chunks (remote_page_id, chunk_index, chunk_text, embedding) VALUES (1, 0, 't', x'00')");
  db->execute("DELETE FROM subscriptions");
  EXPECT_EQ(count(*db, "SELECT count(*) FROM remote_pages"), 0);
  EXPECT_EQ(count(*db, "SELECT count(*) FROM chunks"), 0);
  // The delete names only subscriptions, yet the index entry of the remote page has to go too.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM remote_pages_fts WHERE remote_pages_fts MATCH 'remoteword'"), 0);
}

TEST(SchemaUpgradeTest, OldestLayoutsAreUpgraded) {
  TempHome home(false);
  std::filesystem::create_directories(data_dir());
  {
    // Closed at the end of the block, before init_db() opens the same file.
    Connection old(database_path());
    old.exec(
        "CREATE TABLE pages (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL, title TEXT, "
        "body TEXT, note TEXT DEFAULT '');"
        "INSERT INTO pages (url, title, body) VALUES ('https://old.test', 'Old', 'text');"
        "CREATE TABLE subscriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT UNIQUE NOT NULL, "
        "name TEXT DEFAULT '', auto_sync INTEGER DEFAULT 0, last_sync TEXT DEFAULT '');"
        "INSERT INTO subscriptions (url) VALUES ('abc');"
        "CREATE TABLE remote_pages (id INTEGER PRIMARY KEY AUTOINCREMENT, subscription_id INTEGER NOT NULL, "
        "url TEXT NOT NULL, title TEXT, note TEXT DEFAULT '', UNIQUE(subscription_id, url));");
  }
  init_db();
  PooledConnection db = get_db();
  // The added columns stand at the end, so the order differs from a fresh database; code must
  // address columns by name, not position.
  EXPECT_EQ(db->column_names("pages"),
            (Columns{"id", "url", "title", "body", "note", "last_modified", "summary", "reticulum_dest"}));
  // The old url value is now found under dest_hash.
  EXPECT_EQ(db->query_text("SELECT dest_hash FROM subscriptions"), "abc");
  EXPECT_EQ(db->column_names("remote_pages").back(), "tags");
  // Joining with NULL gives NULL in SQL, so "19" proves three things at once: the old row got a
  // 19-character time, and both other columns are empty text.
  EXPECT_EQ(db->query_text("SELECT length(last_modified) || summary || reticulum_dest FROM pages"), "19");
  // The upgraded column keeps the empty default, unlike a fresh database.
  db->execute("INSERT INTO pages (url) VALUES ('https://new.test')");
  EXPECT_EQ(db->query_text("SELECT last_modified FROM pages WHERE url = 'https://new.test'"), "");
}

// With url and dest_hash both present, turning one into the other would clash, so the table must
// keep its columns as they are.
TEST(SchemaUpgradeTest, SubscriptionsWithBothColumnsAreLeftAlone) {
  TempHome home(false);
  std::filesystem::create_directories(data_dir());
  {
    Connection old(database_path());
    old.exec("CREATE TABLE subscriptions (id INTEGER PRIMARY KEY, url TEXT, dest_hash TEXT UNIQUE NOT NULL)");
  }
  init_db();
  PooledConnection db = get_db();
  EXPECT_EQ(db->column_names("subscriptions"), (Columns{"id", "url", "dest_hash"}));
}

}  // namespace
}  // namespace murelin::db
