#include "pages/search_results.h"

#include <unordered_map>
#include <utility>

#include "pages/search_query.h"
#include "semantic/ranking.h"
#include "store/fts_matches.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "web/pagination.h"

namespace murelin::handlers {

namespace {

// Ranked page ids, best first, each with the text of its best semantic chunk ("" when it has
// none).
using Ranking = std::vector<std::pair<std::int64_t, std::string>>;

// The ids of the best full-text hits, best first. An expression that FTS5 refuses, or any
// other failure of the query, counts as no hits.
std::vector<std::int64_t> full_text_ids(const std::string& fts_query, db::Connection& db) {
  try {
    return db::find_page_ids_by_text(db, fts_query, FULL_TEXT_HITS);
  } catch (const std::exception&) {
    return {};
  }
}

Ranking without_chunks(const std::vector<std::int64_t>& ids) {
  Ranking ranking;
  for (std::int64_t id : ids) ranking.emplace_back(id, std::string());
  return ranking;
}

// The semantic ranking fused with the full-text ranking when semantic search is on; the
// full-text ranking itself otherwise, or when anything in the semantic branch fails.
Ranking ranked_ids(const std::string& q, const std::vector<std::int64_t>& fts_ids, db::Connection& db) {
  // A failure to read this setting is not the semantic branch's and escapes the search.
  if (!settings::is_on(settings::SEMANTIC_SEARCH)) return without_chunks(fts_ids);
  try {
    const bool use_reranker = settings::is_on(settings::USE_RERANKER_IN_SEARCH);
    return embeddings::hybrid_search(q, fts_ids, FUSION_LIMIT, &db, use_reranker);
  } catch (const std::exception&) {
    return without_chunks(fts_ids);
  }
}

// The chunk text without the "<title>: " that each chunk of a titled page begins with; a chunk
// that is the title alone (a page without body text) leaves nothing to show.
std::string_view chunk_body(std::string_view chunk, const std::string& title) {
  if (title.empty()) return chunk;
  if (chunk == title) return {};
  if (chunk.starts_with(title) && chunk.substr(title.size()).starts_with(": ")) return chunk.substr(title.size() + 2);
  return chunk;
}

// The matched words of each page's body. Passages are an addition to the results: when they
// cannot be had, the results stand without them.
std::unordered_map<std::int64_t, std::vector<db::MatchSpan>> body_matches(const std::string& fts_query,
                                                                          const std::vector<std::int64_t>& ids,
                                                                          db::Connection& db) {
  try {
    return db::find_body_matches(db, fts_query, ids);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

SearchResults find_search_results(const std::string& q, std::int64_t page, db::Connection& db, bool with_passages) {
  SearchResults found;
  found.fts_query = _sanitize_fts_query(q);
  const Ranking ranking = ranked_ids(q, full_text_ids(found.fts_query, db), db);
  found.total = static_cast<std::int64_t>(ranking.size());

  // Pages beyond the last show no ids; the comparison avoids overflowing the offset.
  std::vector<std::int64_t> page_ids;
  std::unordered_map<std::int64_t, std::string_view> chunks;
  if (page - 1 < (found.total + PER_PAGE - 1) / PER_PAGE) {
    const std::int64_t offset = (page - 1) * PER_PAGE;
    for (std::int64_t i = offset; i < found.total && i < offset + PER_PAGE; ++i) {
      page_ids.push_back(ranking[i].first);
      chunks.emplace(ranking[i].first, ranking[i].second);
    }
  }

  const auto matches = with_passages ? body_matches(found.fts_query, page_ids, db)
                                     : std::unordered_map<std::int64_t, std::vector<db::MatchSpan>>();
  for (db::PageRecord& row : db::find_pages_by_ids(db, page_ids)) {
    SearchResult result;
    result.tags = _get_page_tags(row.id, db);
    if (with_passages) {
      const auto matched = matches.find(row.id);
      result.passage = matched != matches.end() ? passage_around(row.body, matched->second)
                                                : passage_around(chunk_body(chunks[row.id], row.title), {});
    }
    result.page = std::move(row);
    found.results.push_back(std::move(result));
  }
  return found;
}

}  // namespace murelin::handlers
