// The results of a search, as both the search page and the search API show them: the ranking
// (full-text hits by weighted BM25, fused with the semantic ranking when semantic search is on,
// reranked when the reranker is on), the page of it asked for, and each shown page's row, tags
// and passage. One definition, so the two always agree on which pages come in which order.
//
// Works on the caller's connection, which it neither commits nor returns, and writes nothing.
// Called on the HTTP server thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pages/passage.h"
#include "store/page_store.h"
#include "store/sqlite.h"

namespace murelin::handlers {

// Full-text hits kept, and the fusion limit handed to hybrid_search.
inline constexpr std::int64_t FULL_TEXT_HITS = 100;
inline constexpr std::size_t FUSION_LIMIT = 100;

struct SearchResult {
  db::PageRecord page;
  std::vector<std::string> tags;  // in name order
  // Empty when there is nothing to show, or when passages were not asked for.
  Passage passage;
};

struct SearchResults {
  std::string fts_query;  // the sanitised full-text expression of the query
  std::int64_t total = 0;  // ranked pages, rows or not
  std::vector<SearchResult> results;  // this page's, in ranked order; ids without a row are left out
};

// Searches for q (trimmed, not empty) and returns page number page (at least 1; PER_PAGE to a
// page; none beyond the last). A full-text expression that FTS5 refuses counts as no full-text
// hits; a failure in the semantic branch (after the semantic_search setting was read) keeps
// the full-text order. With with_passages, a page whose body holds a full-text match gets the
// passage around it with the matched words marked; a page found by meaning alone gets the
// start of its best chunk (without the title prefix the chunk carries), unmarked. Throws on
// other storage failures.
SearchResults find_search_results(const std::string& q, std::int64_t page, db::Connection& db,
                                  bool with_passages = true);

}  // namespace murelin::handlers
