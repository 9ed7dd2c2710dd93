/*
 * Checks the vector index's file by round trips: pages are embedded into the chunks table, the
 * index is built and written, memory is cleared to stand for a restart, and the file is loaded and
 * searched again. Answers from a full build serve as the yardstick, while damaged, foreign or
 * outdated files must be refused with a reason. Clearing has to come before loading, or vectors
 * left in memory could answer the queries. The byte offsets are worked out by hand and must move
 * with the file layout.
 */
#include "semantic/index_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "semantic/quantised.h"
#include "semantic/semantic_fixture.h"
#include "semantic/testing.h"
#include "store/db.h"

namespace murelin::embeddings {
namespace {

namespace fs = std::filesystem;

class IndexFileTest : public testing::SemanticTest {
 protected:
  // Runs after the base fixture has emptied the index and installed the model, so each test here
  // starts with both in place and the setting stored.
  IndexFileTest() { db::set_setting("semantic_search", "1"); }

  // The page row goes in first because its id ties the chunks to the page. The id is returned so
  // that a test can delete the page later.
  std::int64_t save_page(const std::string& url, const std::string& title, const std::string& body) {
    const auto id = testing::insert_page(url, title, body);
    auto db = db::get_db();
    store_embeddings(id, title, body, *db);
    return id;
  }

  // Keeps the hits in rank order, so comparing two results checks the order as well as the set of
  // pages.
  static std::vector<std::int64_t> pages_found(const std::string& query) {
    std::vector<std::int64_t> pages;
    for (const auto& hit : semantic_search(query)) pages.push_back(hit.page_id);
    return pages;
  }

  // A missing file reads as an empty string, since the unopened stream yields no characters.
  static std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary that closes at the end of the statement, so the bytes are out before
  // the caller loads the file.
  static void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  const fs::path path_ = index_file_path();
};

// In the first test these reach pages held in the file (kitten, boats), a page deleted since
// (bread) and one saved after the write (hiking).
const std::vector<std::string> QUERIES = {"kitten", "sailing boats", "bread recipe", "mountain hiking"};

// Takes two routes to the same table state: a full build, and the earlier file plus the changes
// made since. Five pages before the write, two after it and one deletion leave six to find.
TEST_F(IndexFileTest, LoadedIndexPlusLaterRowsFindsWhatARebuildFinds) {
  save_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets that purr and sleep all day.");
  save_page("https://boats.example/", "Boats", "Sailing boats cross the bay when the wind blows from the west.");
  const auto gone = save_page("https://bread.example/", "Bread", "Bake bread with flour, water, salt and yeast overnight.");
  save_page("https://tea.example/", "Tea", "Green tea leaves steep in hot water for three minutes.");
  save_page("https://bikes.example/", "Bikes", "Bicycles need oil on the chain and air in the tyres.");
  build_index();
  ASSERT_TRUE(save_index(path_, database_id()));
  // After the file was written: new pages (rows the file lacks), a deleted page (stale labels).
  save_page("https://hills.example/", "Hills", "Mountain hiking trails climb through the pine forest.");
  save_page("https://dogs.example/", "Dogs", "Dogs and puppies love long walks in the park.");
  {
    auto db = db::get_db();
    db->execute("DELETE FROM pages WHERE id = ?", gone);
  }

  build_index();  // what a start without the file gives
  // Recorded before the clear below, which leaves nothing to search.
  std::vector<std::vector<std::int64_t>> rebuilt;
  for (const auto& q : QUERIES) rebuilt.push_back(pages_found(q));

  _clear_index_for_testing();  // a restart
  std::string why;
  ASSERT_TRUE(load_index(path_, database_id(), &why)) << why;
  for (std::size_t i = 0; i < QUERIES.size(); ++i) {
    EXPECT_EQ(pages_found(QUERIES[i]), rebuilt[i]) << QUERIES[i];
    // Two empty lists would also compare equal, so the expected one must hold something.
    EXPECT_FALSE(rebuilt[i].empty());
  }
}

// Each case damages the same intact bytes and loads them into an emptied index. A refusal must
// give a fitting reason and leave the index empty, not half filled.
TEST_F(IndexFileTest, UnusableFilesAreRefusedWithTheirReason) {
  save_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets that purr and sleep all day.");
  save_page("https://boats.example/", "Boats", "Sailing boats cross the bay when the wind blows from the west.");
  build_index();
  ASSERT_TRUE(save_index(path_, database_id()));
  // Held in memory because the first case removes the file and the later ones rewrite it from
  // here.
  const std::string good = bytes_of(path_);
  // Header: magic 8, version 4, dims 4, id length 4, id 32, largest chunk id 8, count 8,
  // payload length 8, checksum 8; then the payload.
  const std::size_t count_at = 8 + 4 + 4 + 4 + 32 + 8;
  // With these sizes count_at is 60 and payload_at is 84.
  const std::size_t payload_at = count_at + 8 + 8 + 8;
  // Makes sure that the byte flipped at payload_at + 50 lies inside the file.
  ASSERT_GT(good.size(), payload_at + 100);

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  // Turns an edit of the bytes into an action on the file. Each action edits a fresh copy of the
  // intact bytes, so damage does not add up; edit is captured by value because the returned lambda
  // outlives this call.
  auto with = [&](std::function<void(std::string&)> edit) {
    return [&, edit] {
      std::string bytes = good;
      edit(bytes);
      write_bytes(path_, bytes);
    };
  };
  // Offset 20 (8 + 4 + 4 + 4) is the first byte of the id, and the edit picks a letter that
  // differs from the one there. A cut to 30 bytes ends inside the id. The flipped bit leaves every
  // length right, so only the checksum can tell. The huge count must be caught by comparing it
  // with the file's size.
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(path_); }, "no index file"},
      {"foreign", with([](std::string& b) { b[20] = b[20] == 'f' ? 'e' : 'f'; }), "another database"},
      {"truncated", with([](std::string& b) { b.resize(b.size() - 700); }), "truncated"},
      {"cut in the header", with([](std::string& b) { b.resize(30); }), "truncated"},
      {"flipped payload byte", with([&](std::string& b) { b[payload_at + 50] ^= 0x10; }), "checksum"},
      {"huge count", with([&](std::string& b) { std::memset(&b[count_at], 0x7f, 8); }), "truncated"},
      {"not ours", with([](std::string& b) { b[0] = 'X'; }), "not an index file"},
  };
  for (const auto& c : cases) {
    c.damage();
    _clear_index_for_testing();
    std::string why;
    EXPECT_FALSE(load_index(path_, database_id(), &why)) << c.name;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    EXPECT_TRUE(_index_is_empty()) << c.name;
  }
  // The intact file still loads; a file written for another database id does not.
  write_bytes(path_, good);
  std::string why;
  EXPECT_TRUE(load_index(path_, database_id(), &why)) << why;
  EXPECT_FALSE(load_index(path_, std::string(32, '0'), &why));

  // A table older than the file (restored from a copy: its id counter is behind) is refused.
  _clear_index_for_testing();
  {
    auto db = db::get_db();
    // SQLite keeps the last id handed out here for an AUTOINCREMENT table. Set to 1, it falls
    // behind the largest chunk id in the header, since two pages were stored.
    db->execute("UPDATE sqlite_sequence SET seq = 1 WHERE name = 'chunks'");
  }
  EXPECT_FALSE(load_index(path_, database_id(), &why));
  EXPECT_NE(why.find("older"), std::string::npos) << why;
}

// The file as the float format (version 1) held the same index: each record's quantised vector
// written out as DIMS float32 values, the rest as it is.
std::string float_format(const std::string& file) {
  // The same header offsets as above: 20, 60 and 84.
  const std::size_t id_at = 8 + 4 + 4 + 4, count_at = id_at + 32 + 8, payload_at = count_at + 8 + 8 + 8;
  // Only the vector in the middle of a record changes size; the link block before it and the 8
  // bytes after it are copied as they are. With HNSW_M at 16, for example, links would be 4 + 2 *
  // 16 * 4 = 132.
  const std::size_t links = 4 + 2 * HNSW_M * 4, record = links + QUANTISED_BYTES + 8;
  std::uint64_t n;
  // Copied out instead of read in place, as offset 60 is not aligned for a 64-bit value.
  std::memcpy(&n, &file[count_at], 8);
  // The payload opens with n values of 8 bytes and two of 4, so with n = 4 the records start 40
  // bytes into it.
  const std::size_t records_at = payload_at + n * 8 + 4 + 4;
  std::string payload = file.substr(payload_at, records_at - payload_at);
  for (std::size_t i = 0; i < n; ++i) {
    const char* old = &file[records_at + i * record];
    float vector[DIMS];
    dequantise(old + links, vector);
    payload.append(old, links);
    payload.append(reinterpret_cast<const char*>(vector), sizeof vector);
    payload.append(old + links + QUANTISED_BYTES, 8);
  }
  payload += file.substr(records_at + n * record);
  std::string out = file.substr(0, payload_at);
  const std::uint32_t version = FLOAT_INDEX_FILE_VERSION;
  std::memcpy(&out[8], &version, 4);
  // Length and checksum, at offsets 68 and 76, must describe the new payload, or the loader would
  // refuse the file for them and never get to the old records.
  const std::uint64_t payload_bytes = payload.size(), checksum = payload_checksum(payload.data(), payload.size());
  std::memcpy(&out[count_at + 8], &payload_bytes, 8);
  std::memcpy(&out[count_at + 16], &checksum, 8);
  return out + payload;
}

// Converts a current file to the old format, loads it and saves again. The floats come from the
// quantised codes, so quantising them once more is expected to give the same bytes.
TEST_F(IndexFileTest, FileOfTheFloatFormatLoadsAndIsWrittenAgainQuantised) {
  save_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets that purr and sleep all day.");
  save_page("https://boats.example/", "Boats", "Sailing boats cross the bay when the wind blows from the west.");
  save_page("https://bread.example/", "Bread", "Bake bread with flour, water, salt and yeast overnight.");
  save_page("https://hills.example/", "Hills", "Mountain hiking trails climb through the pine forest.");
  build_index();
  std::vector<std::vector<std::int64_t>> rebuilt;
  for (const auto& q : QUERIES) rebuilt.push_back(pages_found(q));
  ASSERT_TRUE(save_index(path_, database_id()));
  const std::string current = bytes_of(path_);
  const std::string old = float_format(current);
  // Guards the conversion itself: a file that had not grown this much would not hold widened
  // vectors.
  ASSERT_GT(old.size(), current.size() * 2);

  // Cut short, the old file is refused like any other (the start then rebuilds).
  write_bytes(path_, old.substr(0, old.size() - 1000));
  _clear_index_for_testing();
  std::string why;
  EXPECT_FALSE(load_index(path_, database_id(), &why));
  EXPECT_NE(why.find("truncated"), std::string::npos) << why;

  write_bytes(path_, old);
  _clear_index_for_testing();
  ASSERT_TRUE(load_index(path_, database_id(), &why)) << why;
  auto db = db::get_db();
  // A count that yields no value becomes -1, which no index size can equal.
  EXPECT_EQ(static_cast<std::int64_t>(_index_size()), db->query_int("SELECT COUNT(*) FROM chunks").value_or(-1));
  for (std::size_t i = 0; i < QUERIES.size(); ++i) EXPECT_EQ(pages_found(QUERIES[i]), rebuilt[i]) << QUERIES[i];
  // Loaded from the old format, the index is due to be written in the current one.
  EXPECT_NE(_index_saved_changes(), _index_changes());
  ASSERT_TRUE(save_index(path_, database_id()));
  // Stricter than comparing searches: header, links and codes must all come back unchanged.
  EXPECT_EQ(bytes_of(path_), current);
}

// One of the two indexed pages is deleted after the write, so a large share of the file's labels
// no longer has a chunk row.
TEST_F(IndexFileTest, FileWithMostlyStaleLabelsIsRebuiltInstead) {
  const auto a = save_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets that purr and sleep all day.");
  save_page("https://boats.example/", "Boats", "Sailing boats cross the bay when the wind blows from the west.");
  build_index();
  ASSERT_TRUE(save_index(path_, database_id()));
  {
    auto db = db::get_db();
    db->execute("DELETE FROM pages WHERE id = ?", a);
  }
  _clear_index_for_testing();
  std::string why;
  EXPECT_FALSE(load_index(path_, database_id(), &why));
  EXPECT_NE(why.find("stale"), std::string::npos) << why;
}

TEST_F(IndexFileTest, SaverWritesCompleteIndexesAfterQuietPeriodAndAtReindexEnd) {
  const auto id = database_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(database_id(), id);  // made once, then kept
  // Polls up to 1000 times, 10 ms apart, so about ten seconds, then checks once more for the
  // result.
  auto wait_for = [](auto condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  IndexSaver saver(path_, id, std::chrono::milliseconds(30));
  // An index made by additions alone stands for part of the table only: never written.
  save_page("https://cats.example/", "Cats", "Cats and kittens are lovely pets that purr and sleep all day.");
  // More than six quiet periods of 30 ms, long enough for an unwanted write to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(path_));

  build_index();
  ASSERT_TRUE(wait_for([&] { return _index_saved_changes() == _index_changes(); }));
  EXPECT_TRUE(fs::exists(path_));
  // Added to an index that a build has made complete, so unlike the first page this one must reach
  // the file.
  save_page("https://boats.example/", "Boats", "Sailing boats cross the bay when the wind blows from the west.");
  ASSERT_TRUE(wait_for([&] { return _index_saved_changes() == _index_changes(); }));
  _clear_index_for_testing();
  std::string why;
  ASSERT_TRUE(load_index(path_, id, &why)) << why;
  auto db = db::get_db();
  EXPECT_EQ(static_cast<std::int64_t>(_index_size()), db->query_int("SELECT COUNT(*) FROM chunks").value_or(-1));

  reindex_all(&*db);
  ASSERT_TRUE(wait_for([&] { return _index_saved_changes() == _index_changes(); }));
  EXPECT_FALSE(fs::exists(fs::path(path_.string() + ".tmp")));
}

}  // namespace
}  // namespace murelin::embeddings
