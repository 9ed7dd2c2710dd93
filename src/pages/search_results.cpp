#include "pages/search_results.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "pages/page_text.h"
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

// The most pages a tag contributes to a search, as a filter or as a word.
constexpr std::int64_t TAGGED_PAGES = 100000;

// Tags are not part of the full-text index: a word that is the name of a tag in use finds the
// pages carrying it too, after the ranked ones, when they also match the query's other words.
void add_pages_of_tag_words(const std::string& text, Ranking* ranking, db::Connection& db) {
  const std::vector<std::string> words = split_words(text);
  std::unordered_set<std::int64_t> ranked;
  for (const auto& [id, chunk] : *ranking) ranked.insert(id);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string name = _tag_name(words[i]);
    if (name.empty() || !tag_in_use(name, db)) continue;
    std::vector<std::int64_t> tagged = find_page_ids_with_tags({name}, FULL_TEXT_HITS, db);
    std::string others;
    for (std::size_t j = 0; j < words.size(); ++j) {
      if (j != i) others += (others.empty() ? "" : " ") + words[j];
    }
    if (!others.empty()) {
      const std::vector<std::int64_t> matching = full_text_ids(_sanitize_fts_query(others), db);
      const std::unordered_set<std::int64_t> match_set(matching.begin(), matching.end());
      std::erase_if(tagged, [&](std::int64_t id) { return !match_set.contains(id); });
    }
    for (std::int64_t id : tagged) {
      if (ranked.insert(id).second) ranking->emplace_back(id, std::string());
    }
  }
}

// The ranking of a query's words and tags: with words, their ranking and the pages of the tags
// they name, kept to the pages carrying every filter tag; with filter tags alone, the pages
// carrying them all, newest first.
Ranking ranking_of(const TagFilters& filters, const std::string& fts_query, db::Connection& db) {
  if (filters.text.empty()) return without_chunks(find_page_ids_with_tags(filters.tags, FULL_TEXT_HITS, db));
  Ranking ranking = ranked_ids(filters.text, full_text_ids(fts_query, db), db);
  add_pages_of_tag_words(filters.text, &ranking, db);
  if (!filters.tags.empty()) {
    const std::vector<std::int64_t> tagged = find_page_ids_with_tags(filters.tags, TAGGED_PAGES, db);
    const std::unordered_set<std::int64_t> allowed(tagged.begin(), tagged.end());
    std::erase_if(ranking, [&](const auto& item) { return !allowed.contains(item.first); });
  }
  return ranking;
}

}  // namespace

SearchResults find_search_results(const std::string& q, std::int64_t page, db::Connection& db, bool with_passages) {
  SearchResults found;
  const TagFilters filters = split_tag_filters(q, [&db](const std::string& name) { return tag_in_use(name, db); });
  found.fts_query = _sanitize_fts_query(filters.text);
  const Ranking ranking = ranking_of(filters, found.fts_query, db);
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
