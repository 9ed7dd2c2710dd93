/*
 * Checks how comma-separated tag text becomes the tags of a page, who commits the change, and when
 * unused tags disappear.
 */
#include "store/tag_store.h"

#include <gmock/gmock.h>

#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TagStoreTest : public DatabaseTest {
 protected:
  std::int64_t add_page(const std::string& url) {
    db::PooledConnection db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 't', 'b')", url);
    return db->last_insert_rowid();
  }
  // Counts the tags themselves, whether or not a page still uses them.
  std::int64_t tag_rows() { return db::get_db()->query_int("SELECT count(*) FROM tags").value(); }
};

TEST_F(TagStoreTest, TagTextIsTrimmedLowerCasedAndDeduplicated) {
  std::int64_t page = add_page("https://a.test/");
  // Seven entries besides the accented one: two are empty and "MESH" repeats "Mesh", so four tags
  // remain in all.
  _set_page_tags(page, " Mesh,solarpunk ,,MESH, ,Solar Punk,\xC3\x89t\xC3\xA9");
  // Sorted by bytes: the space in "solar punk" comes before the "p" of "solarpunk", and the
  // accented letter, lower-cased too, comes last.
  EXPECT_THAT(_get_page_tags(page), ElementsAre("mesh", "solar punk", "solarpunk", "\xC3\xA9t\xC3\xA9"));
  EXPECT_THAT(_get_page_tags(page + 100), IsEmpty());
}

TEST_F(TagStoreTest, CallersConnectionIsNotCommittedAndOrphansStayUntilCleanup) {
  std::int64_t first = add_page("https://a.test/");
  std::int64_t second = add_page("https://b.test/");
  _set_page_tags(first, "shared, only-first");
  _set_page_tags(second, "shared");
  {
    db::PooledConnection db = db::get_db();
    db->begin();
    // Works inside the caller's transaction; a commit in here would leave the rollback nothing to
    // undo.
    _set_page_tags(first, "", *db);
    EXPECT_THAT(_get_page_tags(first, *db), IsEmpty());
    db->rollback();
  }
  EXPECT_THAT(_get_page_tags(first), ElementsAre("only-first", "shared"));

  _set_page_tags(first, "");
  // "only-first" has no page any more but keeps its row until the cleanup; "shared" is still used
  // by the second page.
  EXPECT_EQ(tag_rows(), 2);
  db::PooledConnection db = db::get_db();
  _cleanup_orphaned_tags(*db);
  EXPECT_EQ(tag_rows(), 1);
  EXPECT_THAT(_get_page_tags(second, *db), ElementsAre("shared"));
}

TEST_F(TagStoreTest, UnknownPageFailsOnForeignKey) {
  EXPECT_THROW(_set_page_tags(999, "x"), db::SqliteError);
}

}  // namespace
}  // namespace murelin::handlers
