/*
 * Checks the functions that save and find pages, and those that keep subscriptions with their
 * remote entries, directly on a test database. The fixture's helpers create the starting rows and
 * return their ids, which the assertions then compare with what the store gives back. Saving again
 * under a known URL must keep the id, for pages and remote entries alike. A synchronisation is
 * played through in order: entries are written, those no longer listed are deleted, and then the
 * sync time and name are stored.
 */
#include "store/page_store.h"

#include <gmock/gmock.h>

#include "store/db.h"
#include "store/subscription_store.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StoreTest : public DatabaseTest {
 protected:
  // Inserts with plain SQL, so the tests of the saving functions start from a row those functions
  // did not write. The id must be read on the connection that did the insert.
  std::int64_t add_page(const std::string& url, const std::string& title) {
    PooledConnection db = get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, 'b')", url, title);
    return db->last_insert_rowid();
  }
  std::int64_t add_subscription(const std::string& dest_hash) {
    PooledConnection db = get_db();
    save_subscription(*db, dest_hash, "peer");
    // The row was saved just above, so the optional is dereferenced without a check.
    return *find_subscription_id(*db, dest_hash);
  }
  static std::optional<std::int64_t> find_subscription_id(Connection& db, const std::string& dest_hash) {
    return db.query_int("SELECT id FROM subscriptions WHERE dest_hash = ?", dest_hash);
  }
};

TEST_F(StoreTest, PagesByIdsFollowTheOrderAskedAndSkipMissingIds) {
  const std::int64_t a = add_page("https://a.test/", "A");
  const std::int64_t b = add_page("https://b.test/", "B");
  PooledConnection db = get_db();
  std::vector<std::string> titles;
  // The middle id is larger than both real ones and matches no page: with ids 1 and 2 it would be
  // 13. It is skipped without leaving a gap, and B stays ahead of A as asked.
  for (const PageRecord& page : find_pages_by_ids(*db, {b, a + b + 10, a})) titles.push_back(page.title);
  EXPECT_THAT(titles, ElementsAre("B", "A"));
  EXPECT_THAT(find_pages_by_ids(*db, {}), IsEmpty());
  EXPECT_EQ(find_page_id_by_url(*db, "https://b.test/"), b);
  EXPECT_FALSE(find_page(*db, a + b + 10));
}

TEST_F(StoreTest, ManualPageKeepsTheIdOfAnExistingPage) {
  const std::int64_t a = add_page("https://a.test/", "A");
  PooledConnection db = get_db();
  EXPECT_EQ(save_manual_page(*db, "https://a.test/", "New", "text", "note", "2026-01-01T00:00:00", "sum"), a);
  EXPECT_EQ(find_page(*db, a)->title, "New");
  EXPECT_NE(save_manual_page(*db, "https://c.test/", "C", "text", "", "2026-01-01T00:00:00", ""), a);
  // The first save replaced A and the second added C, so two pages remain.
  EXPECT_EQ(count_pages(*db), 2);
}

// A re-save without a note keeps the stored note, whichever way the page is saved again.
TEST_F(StoreTest, ResaveWithEmptyNoteKeepsTheStoredNote) {
  struct {
    std::string second_note, expected;
  } cases[] = {{"", "first note"}, {"second note", "second note"}};
  for (bool manual : {false, true}) {
    for (const auto& c : cases) {
      PooledConnection db = get_db();
      const std::string url = "https://note.test/" + std::to_string(manual) + c.second_note;
      auto save = [&](const std::string& note) {
        return manual ? save_manual_page(*db, url, "T", "b", note, "2024-01-01 00:00:00", "")
                      : save_fetched_page(*db, url, "T", "b", note, "2024-01-01 00:00:00", "", "");
      };
      const std::int64_t id = save("first note");
      EXPECT_EQ(save(c.second_note), id);
      EXPECT_EQ(find_page(*db, id)->note, c.expected) << manual << " '" << c.second_note << "'";
    }
  }
}

TEST_F(StoreTest, SynchronisationWritesEntriesAndDropsThoseNoLongerListed) {
  const std::int64_t sub = add_subscription("0123456789abcdef0123456789abcdef");
  PooledConnection db = get_db();
  {
    RemoteEntryWriter writer(*db);
    const auto first = writer.save(sub, "https://x.test/", std::nullopt, "", "a,b");
    ASSERT_TRUE(first);
    // An entry is identified by its subscription and URL, so new texts return the first id.
    EXPECT_EQ(writer.save(sub, "https://x.test/", "X", "n", "c"), first);  // same entry, new texts
    EXPECT_TRUE(writer.save(sub, "https://y.test/", "Y", "", ""));
  }
  // The list names the entries to keep; the one for x.test is missing from it and is deleted.
  delete_remote_entries_not_in(*db, sub, {"https://y.test/"});
  save_subscription_sync(*db, sub, "2026-01-02T03:04:05", "renamed");
  const std::vector<RemoteEntry> entries = list_remote_entries(*db, sub, 10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].url, "https://y.test/");
  EXPECT_EQ(find_subscription(*db, sub)->last_sync, "2026-01-02T03:04:05");
  EXPECT_EQ(find_subscription(*db, sub)->name, "renamed");
  // The form's id text compares as a number; text that is none matches nothing.
  EXPECT_EQ(list_remote_entry_tags(*db, std::to_string(sub)).size(), 1u);
  EXPECT_THAT(list_remote_entry_tags(*db, "x"), IsEmpty());
  // The entry for y.test still exists here, so the empty list below shows that it goes with its
  // subscription.
  delete_subscription(*db, sub);
  EXPECT_FALSE(find_subscription(*db, sub));
  EXPECT_THAT(list_remote_entries(*db, sub, 10), IsEmpty());
}

}  // namespace
}  // namespace murelin::db
