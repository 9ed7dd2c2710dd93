// Ordering saved pages by meaning: semantic search over the vector index, reciprocal-rank
// fusion with the full-text ranking, and the optional cross-encoder reranker.
//
// Thread safety: all functions may be called from any thread. The reranker is loaded once
// under its own lock and then used without one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "semantic/model.h"
#include "store/sqlite.h"

namespace murelin::embeddings {

// A page found by meaning: the cosine similarity of its best chunk and that chunk's text.
struct SemanticHit {
  std::int64_t page_id = 0;
  double score = 0;
  std::string chunk_text;
};

// "~/.murelin/models/cross-encoder": where the user may place a reranker's model.onnx and
// tokenizer.json. The system never downloads a reranker.
std::string reranker_dir();

// Up to `limit` saved pages nearest to query_text, best first (ties keep the order in which
// the pages were first met among the nearest chunks). Asks the index for min(3 × limit,
// labels) candidates and scores them by the full vectors of their rows (_nearest_chunks); stale
// labels and remote entries' vectors are skipped, so fewer pages may come back. Without an index (or an empty one) returns nothing and loads no model. Reads
// chunks through db when given, else through a borrowed connection. Throws when embedding the
// query, the index query or the chunk read fails.
std::vector<SemanticHit> semantic_search(const std::string& query_text, std::size_t limit = 100,
                                         db::Connection* db = nullptr);

// Fuses the full-text ranking (page ids, best first, no repeats) with the 100 best semantic
// pages by reciprocal rank (1 / (60 + rank + 1), ties keep full-text pages first). Returns
// (page id, best chunk text or "") pairs: without the reranker the first `limit`; with it the
// best 20 pages reordered by the cross-encoder, then fused pages 21 to 30 (at most 30, `limit`
// unused). Reranker failures fall back to the fused order; failures of the semantic search or
// of reading the pages propagate (the search page then keeps its full-text order).
// Called by the search page with limit 100, its own connection and its use_reranker setting.
std::vector<std::pair<std::int64_t, std::string>> hybrid_search(const std::string& query_text,
                                                                 const std::vector<std::int64_t>& bm25_ranked_ids,
                                                                 std::size_t limit = 10, db::Connection* db = nullptr,
                                                                 bool use_reranker = false);

// Scores (query, document) pairs with the reranker and returns up to `limit` (document index,
// score) pairs, highest score first (equal scores keep document order). Without a reranker:
// (0, 0.0), (1, 0.0), ... in document order. Throws when loading or running the reranker fails.
std::vector<std::pair<std::size_t, double>> rerank(const std::string& query, const std::vector<std::string>& documents,
                                                   std::size_t limit = 10);

// The reranker pair, loaded on the first call that finds both files in reranker_dir(); empty
// pointers while they are missing (looked for again on every call). Throws when present
// files cannot be loaded; nothing is published then.
ModelPair _get_reranker();

}  // namespace murelin::embeddings
