// The best full-text hits of the page index by weighted BM25, found in one pass over the
// matches.
//
// FTS5's own bm25() gives every match its score through SQL: before it scores the first row
// it runs each phrase of the query a second time to count the rows holding it (the phrase's
// inverse document frequency), and then every scored row goes through SQLite's sorter. On a
// large library a common word or a short prefix matches most pages, and that second run and
// the per-row work cost more than the match itself. Here one auxiliary function gathers the
// weighted phrase frequencies and the length of each matching row as the match runs; a query of
// one phrase counts its rows on that same pass (the rows the query matches are the rows its
// one phrase matches), and the best rows are picked in memory.
//
// The scores are bm25()'s to the last bit: the same formula (k1 = 1.2, b = 0.75, the total
// length of the row, the inverse document frequency floored at 1e-6), evaluated in the same
// order. Rows of equal score come in ascending rowid.
//
// register_ranking_functions adds the auxiliary function murelin_rank_hits to one connection;
// the pool calls it for every connection it opens. Nothing keeps state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

// Registers murelin_rank_hits(<fts table>, <hit list pointer>, weight...) on db. Throws
// SqliteError when FTS5 is missing.
void register_ranking_functions(Connection& db);

struct RankedHit {
  std::int64_t rowid = 0;
  double score = 0;  // bm25()'s value: lower is better
};

// The best hits of the MATCH expression fts_query in the FTS5 table fts_table (a table name the
// caller controls, never outside input), with bm25() column weights weights; at most limit,
// best first. Throws SqliteError for an expression that FTS5 refuses and on storage failures.
std::vector<RankedHit> best_fts_hits(Connection& db, const std::string& fts_table, const std::string& fts_query,
                                     const std::vector<double>& weights, std::size_t limit);

}  // namespace murelin::db
