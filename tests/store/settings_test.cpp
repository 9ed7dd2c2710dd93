/*
 * Checks that every reader of a setting takes its own default while no row exists, and the stored
 * value as soon as one does. A table pairs each key object with its row name and default, and one
 * test walks it first on an empty settings table and then once per stored value.
 */
#include "store/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::settings {
namespace {

using murelin::testing::DatabaseTest;

// One row of the table. The key is held by reference, so it must be an object that outlives
// READERS, as the keys in the settings namespace do.
struct ReaderCase {
  const char* reader;
  const SettingKey& key;
  const char* name;
  const char* expected_default;
};

// Every reader role with the key it reads and the default it must take without a row.
const std::vector<ReaderCase> READERS = {
    {"site name", SITE_NAME, "site_name", "murelin"},
    {"page template", CUSTOM_TEMPLATE, "custom_template", ""},
    {"sharing", SHARING_ENABLED, "sharing_enabled", "0"},
    {"semantic search in use", SEMANTIC_SEARCH, "semantic_search", "1"},
    {"semantic search at preload", SEMANTIC_SEARCH_AT_PRELOAD, "semantic_search", "1"},
    {"semantic search on the settings page", SEMANTIC_SEARCH_ON_SETTINGS_PAGE, "semantic_search", "1"},
    {"reranker in search", USE_RERANKER_IN_SEARCH, "use_reranker", "1"},
    {"reranker at preload", USE_RERANKER_AT_PRELOAD, "use_reranker", "0"},
    {"reranker on the settings page", USE_RERANKER_ON_SETTINGS_PAGE, "use_reranker", "0"},
    {"compression", COMPRESS_EMBEDDINGS, "compress_embeddings", "0"},
    {"transport host", TRANSPORT_HOST, "transport_host", "reticulum.betweentheborders.com"},
    {"transport port", TRANSPORT_PORT, "transport_port", "4242"},
    {"destination hash", DEST_HASH, "dest_hash", ""},
    {"bookmark token", BOOKMARK_TOKEN, "bookmark_token", ""},
    {"database id", DATABASE_ID, "database_id", ""},
    {"reindex progress", REINDEX_PROGRESS, "reindex_progress", ""},
};

TEST_F(DatabaseTest, EachReaderTakesItsDefaultWithoutRowAndTheStoredValueOtherwise) {
  for (const ReaderCase& c : READERS) {
    EXPECT_EQ(c.key.name, c.name) << c.reader;
    EXPECT_EQ(get(c.key), c.expected_default) << c.reader;
    // The overload that reads through a given connection must agree with the one that takes none.
    EXPECT_EQ(get(c.key, *db::get_db()), c.expected_default) << c.reader;
    // Only the exact text "1" means on: the port default "4242" reads as off.
    EXPECT_EQ(is_on(c.key), std::string(c.expected_default) == "1") << c.reader;
  }
  // A stored value, the empty text included, wins over every reader's default.
  for (const char* stored : {"1", "", "stored"}) {
    // All keys are written before any is read, because several readers share a row: the three for
    // use_reranker have the defaults "1", "0" and "0" but must all see the same stored text.
    for (const ReaderCase& c : READERS) set(c.key, stored);
    for (const ReaderCase& c : READERS) {
      EXPECT_EQ(get(c.key), stored) << c.reader;
      EXPECT_EQ(get(c.key, *db::get_db()), stored) << c.reader;
      // Reads by the plain row name, past the key object, to show that set() wrote to that row.
      EXPECT_EQ(db::get_setting(c.name, "other"), stored) << c.reader;
      EXPECT_EQ(is_on(c.key), std::string(stored) == "1") << c.reader;
    }
  }
}

}  // namespace
}  // namespace murelin::settings
