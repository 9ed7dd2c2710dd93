/*
 * Checks settings lookup, how many returned connections the pool keeps and in which order it hands
 * them out, and that a returned connection leaves no open transaction behind.
 */
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using murelin::testing::DatabaseTest;

TEST_F(DatabaseTest, SettingsDefaultsApplyOnlyWithoutRow) {
  EXPECT_EQ(get_setting("x"), "");
  EXPECT_EQ(get_setting("x", "1"), "1");
  set_setting("x", "");
  // A stored empty text counts as a value, so the fallback "1" is not used.
  EXPECT_EQ(get_setting("x", "1"), "");
  set_setting("x", "a");
  set_setting("x", "b");
  EXPECT_EQ(get_setting("x"), "b");
  EXPECT_EQ(get_db()->query_int("SELECT count(*) FROM settings WHERE key='x'"), 1);
  EXPECT_EQ(get_site_name(), "murelin");
}

TEST_F(DatabaseTest, PoolKeepsSixteenAndHandsOutMostRecent) {
  std::vector<PooledConnection> held;
  for (int i = 0; i < 17; ++i) held.push_back(get_db());
  Connection* last = &held.back().get();
  held.clear();  // destroyed front to back: the 17th returned finds 16 idle and is closed
  EXPECT_EQ(idle_connections(), POOL_SIZE);
  (void)last;

  Connection* first;
  Connection* second;
  {
    PooledConnection a = get_db();
    PooledConnection b = get_db();
    first = &a.get();
    second = &b.get();
    // b is destroyed before a: a was returned last
  }
  // Last in, first out: the connection returned last is handed out first.
  PooledConnection next = get_db();
  EXPECT_EQ(&next.get(), first);
  (void)second;
}

TEST_F(DatabaseTest, ForeignKeysAreEnforcedAndOpenTransactionsRolledBackOnReturn) {
  {
    PooledConnection db = get_db();
    // SQLite enforces foreign keys only on connections that turn them on; page 999 does not exist.
    EXPECT_THROW(db->execute("INSERT INTO links (page_id, url) VALUES (999, 'x')"), SqliteError);
    db->begin();
    db->execute("INSERT INTO settings (key, value) VALUES ('half', 'done')");
  }
  EXPECT_EQ(get_setting("half", "absent"), "absent");
  // SQLite refuses VACUUM while the connection has a transaction open.
  vacuum_db();
}

}  // namespace
}  // namespace murelin::db
