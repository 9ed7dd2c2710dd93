#include "store/fts_ranking.h"

#include <algorithm>
#include <cmath>

namespace murelin::db {

namespace {

constexpr const char* HIT_LIST_TYPE = "murelin_hit_list";

// What the pass gathers: per row its rowid, its length in tokens and the weighted frequency of
// each phrase (nPhrase values per row, back to back); and what bm25() takes from the table as a
// whole, read at the first row.
struct HitList {
  int phrases = -1;  // -1 until the first row
  std::int64_t rows_in_table = 0;
  double average_length = 0;
  std::vector<double> idf;  // per phrase; empty when it is to be counted on the pass itself
  std::vector<std::int64_t> rowids;
  std::vector<int> lengths;
  std::vector<double> frequencies;
  int error = SQLITE_OK;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* context) {
  ++*static_cast<std::int64_t*>(context);
  return SQLITE_OK;
}

// bm25()'s inverse document frequency of a phrase held by hits of rows rows.
double inverse_document_frequency(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

int start(const Fts5ExtensionApi* api, Fts5Context* fts, HitList& list) {
  list.phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  list.rows_in_table = rows;
  list.average_length = static_cast<double>(tokens) / static_cast<double>(rows);
  // A query of one phrase matches exactly the rows that phrase matches (a column filter goes
  // with the phrase), so its count comes from this pass. Others count each phrase apart.
  if (list.phrases == 1) return SQLITE_OK;
  for (int i = 0; i < list.phrases && rc == SQLITE_OK; ++i) {
    std::int64_t hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc == SQLITE_OK) list.idf.push_back(inverse_document_frequency(rows, hits));
  }
  return rc;
}

void rank_hits_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                        sqlite3_value** argv) {
  auto* list = argc >= 1 ? static_cast<HitList*>(sqlite3_value_pointer(argv[0], HIT_LIST_TYPE)) : nullptr;
  if (list == nullptr) {
    sqlite3_result_error(result, "murelin_rank_hits takes the table, a hit list and the column weights", -1);
    return;
  }
  int rc = list->phrases < 0 ? start(api, fts, *list) : SQLITE_OK;
  const std::size_t first = list->frequencies.size();
  list->frequencies.resize(first + static_cast<std::size_t>(std::max(list->phrases, 0)), 0.0);
  int instances = 0;
  if (rc == SQLITE_OK) rc = api->xInstCount(fts, &instances);
  for (int i = 0; i < instances && rc == SQLITE_OK; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) list->frequencies[first + phrase] += column + 1 < argc ? sqlite3_value_double(argv[column + 1]) : 1.0;
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) {
    list->error = rc;
    sqlite3_result_error_code(result, rc);
    return;
  }
  list->rowids.push_back(api->xRowid(fts));
  list->lengths.push_back(length);
  sqlite3_result_null(result);
}

// bm25()'s score of row r of the list (its own expression, term by term).
double score_of(const HitList& list, std::size_t r) {
  const double k1 = 1.2;
  const double b = 0.75;
  const double D = static_cast<double>(list.lengths[r]);
  double score = 0.0;
  for (int i = 0; i < list.phrases; ++i) {
    const double frequency = list.frequencies[r * list.phrases + i];
    score += list.idf[i] * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * D / list.average_length)));
  }
  return -1.0 * score;
}

}  // namespace

void register_ranking_functions(Connection& db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api == nullptr) throw SqliteError("FTS5 is not available", SQLITE_ERROR);
  const int rc = api->xCreateFunction(api, "murelin_rank_hits", nullptr, rank_hits_function, nullptr);
  if (rc != SQLITE_OK) throw SqliteError("cannot register murelin_rank_hits", rc);
}

std::vector<RankedHit> best_fts_hits(Connection& db, const std::string& fts_table, const std::string& fts_query,
                                     const std::vector<double>& weights, std::size_t limit) {
  std::string sql = "SELECT murelin_rank_hits(" + fts_table + ", ?";
  for (std::size_t i = 0; i < weights.size(); ++i) sql += ", ?";
  sql += ") FROM " + fts_table + " WHERE " + fts_table + " MATCH ?";
  Statement stmt = db.prepare(sql);
  HitList list;
  sqlite3_bind_pointer(stmt.handle(), 1, &list, HIT_LIST_TYPE, nullptr);
  for (std::size_t i = 0; i < weights.size(); ++i) stmt.bind(static_cast<int>(i + 2), weights[i]);
  stmt.bind(static_cast<int>(weights.size() + 2), fts_query);
  while (stmt.step()) {
  }
  if (list.rowids.empty() || limit == 0) return {};
  if (list.phrases == 1) {
    list.idf = {inverse_document_frequency(list.rows_in_table, static_cast<std::int64_t>(list.rowids.size()))};
  }

  std::vector<RankedHit> hits(list.rowids.size());
  for (std::size_t r = 0; r < hits.size(); ++r) hits[r] = {list.rowids[r], score_of(list, r)};
  auto better = [](const RankedHit& a, const RankedHit& b) {
    return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
  };
  const std::size_t kept = std::min(limit, hits.size());
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(kept), hits.end(), better);
  hits.resize(kept);
  return hits;
}

}  // namespace murelin::db
