#include "store/fts_ranking.h"

#include <gmock/gmock.h>

#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using murelin::testing::DatabaseTest;

// FTS5's own ranking, every match scored and sorted by SQL, equal scores in ascending rowid:
// what the one-pass ranking must give.
std::vector<RankedHit> reference(Connection& db, const std::string& fts_query, int limit) {
  Statement stmt = db.prepare(
      "SELECT rowid, bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) AS score FROM pages_fts WHERE pages_fts MATCH ? "
      "ORDER BY score, rowid LIMIT ?");
  stmt.bind_all(fts_query, limit);
  std::vector<RankedHit> hits;
  while (stmt.step()) hits.push_back({stmt.column_int(0), stmt.column_double(1)});
  return hits;
}

class FtsRankingTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Pages whose words repeat in different numbers and columns, and of different lengths, so
    // that scores differ; two pages are the same text, so their scores tie.
    const char* words[] = {"mesh", "radio", "garden", "sourdough", "meshtastic", "antenna", "compost", "bread"};
    PooledConnection db = get_db();
    for (int i = 0; i < 60; ++i) {
      std::string title = std::string(words[i % 8]) + " notes " + words[(i * 3) % 8];
      std::string body;
      for (int w = 0; w < 5 + (i * 7) % 40; ++w) body += std::string(words[(i + w * w) % 8]) + " filler ";
      const std::string note = i % 4 == 0 ? std::string(words[(i / 4) % 8]) : "";
      db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)",
                  "https://" + std::string(words[(i * 5) % 8]) + ".test/" + std::to_string(i), title, body, note);
    }
    for (int copy = 0; copy < 2; ++copy) {
      db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'twin page', 'twin words only')",
                  "https://twin.test/" + std::to_string(copy));
    }
  }
};

TEST_F(FtsRankingTest, GivesFtsOwnScoresAndOrderForEveryKindOfQuery) {
  PooledConnection db = get_db();
  // One word, a prefix matching several words, words together, a phrase, a column filter,
  // operators the search box does not write, a word every page holds, and twins of equal score.
  const std::vector<std::string> queries = {
      "mesh",  "mesh*",        "\"radio\" garden*", "\"notes mesh\"", "title:radio*", "url:compost",
      "radio OR bread", "mesh NOT antenna", "filler", "twin*", "\"notes\" mesh* \"filler\""};
  for (const std::string& query : queries) {
    for (int limit : {1, 5, 100}) {
      SCOPED_TRACE(query + " limit " + std::to_string(limit));
      const std::vector<RankedHit> expected = reference(*db, query, limit);
      const std::vector<RankedHit> hits =
          best_fts_hits(*db, "pages_fts", query, {10.0, 1.0, 5.0, 3.0}, static_cast<std::size_t>(limit));
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(hits.size(), expected.size());
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].rowid, expected[i].rowid) << "place " << i;
        EXPECT_EQ(hits[i].score, expected[i].score) << "place " << i;  // to the last bit
      }
    }
  }
}

TEST_F(FtsRankingTest, EqualScoresComeInAscendingRowid) {
  PooledConnection db = get_db();
  const std::vector<RankedHit> hits = best_fts_hits(*db, "pages_fts", "twin", {10.0, 1.0, 5.0, 3.0}, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].score, hits[1].score);
  EXPECT_LT(hits[0].rowid, hits[1].rowid);
}

TEST_F(FtsRankingTest, NoMatchNoLimitAndRefusedExpressions) {
  PooledConnection db = get_db();
  EXPECT_TRUE(best_fts_hits(*db, "pages_fts", "nowhere", {10.0, 1.0, 5.0, 3.0}, 10).empty());
  EXPECT_TRUE(best_fts_hits(*db, "pages_fts", "\"\"", {10.0, 1.0, 5.0, 3.0}, 10).empty());
  EXPECT_TRUE(best_fts_hits(*db, "pages_fts", "mesh", {10.0, 1.0, 5.0, 3.0}, 0).empty());
  EXPECT_THROW(best_fts_hits(*db, "pages_fts", "mesh.", {10.0, 1.0, 5.0, 3.0}, 10), SqliteError);
}

}  // namespace
}  // namespace murelin::db
