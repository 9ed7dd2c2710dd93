/*
 * Ranks pages for a query by embedding distance, merges that order with a full-text one, and can
 * reorder the top with a cross-encoder. hybrid_search drives the rest: semantic_search supplies
 * pages with their best chunks, reciprocal ranks are added up, and rerank scores title and excerpt
 * against the query. The state kept here is the published reranker pair, which _get_reranker fills
 * under _reranker_lock and later calls read without that lock. Database reads use the caller's
 * connection, or a borrowed one when it is null.
 */
#include "semantic/ranking.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "base/data_dirs.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "semantic/testing.h"
#include "semantic/vector_index.h"
#include "semantic/published.h"
#include "store/db.h"
#include "store/page_store.h"

namespace murelin::embeddings {

namespace fs = std::filesystem;

namespace {

// Flattens the lead of the top ranks: first place adds 1/61 ≈ 0.0164 and second 1/62 ≈ 0.0161, so
// two middling places outweigh a single first place.
constexpr double FUSION_K = 60.0;
constexpr std::size_t SEMANTIC_LIMIT_IN_FUSION = 100;
constexpr std::size_t RERANKED_PAGES = 20;
constexpr std::size_t RESULT_CAP_WITH_RERANKER = 30;
constexpr std::size_t PREVIEW_CHARS = 200;

Mutex _reranker_lock;  // serialises loading of the reranker
Published<ModelPair> _reranker_pair;

// For n = 3 this gives "?,?,?", one parameter for each id to be bound.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}

// The first n Unicode characters of text.
std::string first_chars(const std::string& text, std::size_t n) {
  // Counts code points rather than bytes, so the cut cannot fall inside a multi-byte character.
  auto points = decode_utf8(text);
  if (points.size() <= n) return text;
  return encode_utf8(std::u32string_view(points.data(), n));
}

// A borrowed connection lives only until use returns, so use must copy what it needs out of its
// statements, as the callers below do by filling their own maps.
template <class Use>
auto with_connection(db::Connection* db, Use use) {
  if (db) return use(*db);
  auto borrowed = db::get_db();
  return use(borrowed.get());
}

}  // namespace

std::string reranker_dir() { return (models_dir() / "cross-encoder").string(); }

std::vector<SemanticHit> semantic_search(const std::string& query_text, std::size_t limit, db::Connection* db) {
  std::vector<SemanticHit> pages;
  if (_index_is_empty()) return pages;
  Matrix query = _decompress(embed({query_text}, true));
  // Exact distances: the index's candidates re-scored with their full vectors.
  auto hits = _nearest_chunks(query.row(0), limit, db);
  if (hits.empty()) return pages;

  struct Row {
    std::optional<std::int64_t> page_id;
    std::string text;
  };
  // SQL promises no row order for an IN list, so rows are keyed by chunk id and the loop further
  // down walks hits, which carry the order.
  std::unordered_map<std::int64_t, Row> rows;
  with_connection(db, [&](db::Connection& c) {
    auto stmt = c.prepare("SELECT id, page_id, chunk_text FROM chunks WHERE id IN (" + placeholders(hits.size()) + ")");
    // Parameters are numbered from 1, while the result columns below are numbered from 0.
    for (std::size_t i = 0; i < hits.size(); ++i) stmt.bind(static_cast<int>(i + 1), hits[i].first);
    while (stmt.step()) {
      Row row;
      if (!stmt.is_null(1)) row.page_id = stmt.column_int(1);
      row.text = stmt.column_text(2);
      rows.emplace(stmt.column_int(0), std::move(row));
    }
    return 0;
  });

  std::unordered_map<std::int64_t, std::size_t> position;  // page id → index in pages
  // Folds chunks into pages, keeping the best chunk of each. If page 3 has chunks at distances 0.2
  // and 0.1 in that order, it enters with score 0.8, then score and text are both replaced by
  // those of the 0.9 chunk.
  for (const auto& [chunk_id, distance] : hits) {
    auto row = rows.find(chunk_id);
    if (row == rows.end() || !row->second.page_id) continue;  // stale label, or a remote entry
    const double score = 1.0 - static_cast<double>(distance);
    const std::int64_t page = *row->second.page_id;
    auto [it, fresh] = position.emplace(page, pages.size());
    if (fresh) {
      pages.push_back({page, score, row->second.text});
    } else if (score > pages[it->second].score) {
      pages[it->second].score = score;
      pages[it->second].chunk_text = row->second.text;
    }
  }
  // A page keeps the place of its first chunk even when a later one raises its score, so the list
  // has to be sorted before it is cut to limit.
  std::stable_sort(pages.begin(), pages.end(), [](const SemanticHit& a, const SemanticHit& b) { return a.score > b.score; });
  if (pages.size() > limit) pages.resize(limit);
  return pages;
}

std::vector<std::pair<std::int64_t, std::string>> hybrid_search(const std::string& query_text,
                                                                 const std::vector<std::int64_t>& bm25_ranked_ids,
                                                                 std::size_t limit, db::Connection* db,
                                                                 bool use_reranker) {
  const std::vector<SemanticHit> sem = semantic_search(query_text, SEMANTIC_LIMIT_IN_FUSION, db);
  std::unordered_map<std::int64_t, std::string> best_chunk;
  for (const auto& hit : sem) best_chunk.emplace(hit.page_id, hit.chunk_text);
  auto text_of = [&](std::int64_t id) {
    auto it = best_chunk.find(id);
    return it == best_chunk.end() ? std::string() : it->second;
  };

  // Scores in insertion order: full-text pages first, then pages found only by meaning.
  std::vector<std::pair<std::int64_t, double>> fused;
  // Without full-text ids the cosine scores stand in for fused ones; sem is already sorted, so
  // this branch needs no sort.
  if (bm25_ranked_ids.empty()) {
    for (const auto& hit : sem) fused.emplace_back(hit.page_id, hit.score);
  } else {
    // Maps a page id to its entry in fused, so a page found by both rankings gets one entry with
    // both shares. Third place in both gives 2/63 ≈ 0.0317, ahead of a page that is first in only
    // one list (0.0164).
    std::unordered_map<std::int64_t, std::size_t> slot;
    auto add = [&](std::int64_t id, std::size_t rank) {
      auto [it, fresh] = slot.emplace(id, fused.size());
      if (fresh) fused.emplace_back(id, 0.0);
      fused[it->second].second += 1.0 / (FUSION_K + static_cast<double>(rank) + 1.0);
    };
    for (std::size_t r = 0; r < bm25_ranked_ids.size(); ++r) add(bm25_ranked_ids[r], r);
    for (std::size_t r = 0; r < sem.size(); ++r) add(sem[r].page_id, r);
    std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  }

  std::vector<std::pair<std::int64_t, std::string>> result;
  if (fused.empty()) return result;
  if (!use_reranker) {
    for (std::size_t i = 0; i < fused.size() && i < limit; ++i) result.emplace_back(fused[i].first, text_of(fused[i].first));
    return result;
  }

  std::vector<std::int64_t> rerank_ids;
  std::vector<std::int64_t> tail_ids;
  // Fused places 1 to 20 go to the reranker; places 21 to 30 skip it and are appended afterwards
  // in fused order.
  for (std::size_t i = 0; i < fused.size() && i < RESULT_CAP_WITH_RERANKER; ++i) {
    (i < RERANKED_PAGES ? rerank_ids : tail_ids).push_back(fused[i].first);
  }
  std::unordered_map<std::int64_t, db::PageRecord> page_rows;
  with_connection(db, [&](db::Connection& c) {
    for (db::PageRecord& page : db::find_pages_by_ids(c, rerank_ids)) page_rows.emplace(page.id, std::move(page));
    return 0;
  });
  std::vector<std::string> documents;
  std::vector<std::int64_t> ordered_ids;
  // Walks rerank_ids rather than page_rows to keep the fused order, which the fallback below
  // depends on. documents and ordered_ids grow in step, so an index returned by rerank leads back
  // to its page id; a page without a row enters neither.
  for (std::int64_t id : rerank_ids) {
    auto row = page_rows.find(id);
    if (row == page_rows.end()) continue;
    auto chunk = best_chunk.find(id);
    // A page found only by full text has no chunk, so the start of its body is scored instead; its
    // result entry still carries an empty text.
    const std::string& source = chunk != best_chunk.end() ? chunk->second : row->second.body;
    documents.push_back(row->second.title + ". " + first_chars(source, PREVIEW_CHARS));
    ordered_ids.push_back(id);
  }
  if (documents.empty()) return result;

  try {
    // documents holds at most 20 entries, so this limit cuts nothing. Without a reranker the
    // indexes come back as 0, 1, 2 and so on, which leaves the fused order as it was.
    for (const auto& [index, score] : rerank(query_text, documents, RERANKED_PAGES)) {
      if (index >= ordered_ids.size()) throw std::out_of_range("Reranker returned an unknown document");
      result.emplace_back(ordered_ids[index], text_of(ordered_ids[index]));
    }
  } catch (const std::exception&) {
    // The exception may come after some entries were added, so the partial order is dropped before
    // the fused one is written.
    result.clear();
    for (std::int64_t id : ordered_ids) result.emplace_back(id, text_of(id));
  }
  for (std::int64_t id : tail_ids) {
    bool present = std::any_of(result.begin(), result.end(), [&](const auto& entry) { return entry.first == id; });
    if (!present) result.emplace_back(id, text_of(id));
  }
  if (result.size() > RESULT_CAP_WITH_RERANKER) result.resize(RESULT_CAP_WITH_RERANKER);
  return result;
}

ModelPair _get_reranker() {
  if (auto pair = _reranker_pair.load()) return *pair;
  MutexLock guard(_reranker_lock);
  // Another thread may have finished loading while this one waited for the lock; the second look
  // avoids loading the model twice.
  if (auto pair = _reranker_pair.load()) return *pair;
  const fs::path dir = reranker_dir();
  if (!fs::exists(dir / "model.onnx") || !fs::exists(dir / "tokenizer.json")) return ModelPair{};
  auto pair = std::make_shared<const ModelPair>(
      load_model_pair((dir / "model.onnx").string(), (dir / "tokenizer.json").string()));
  // Reached only after a complete load, so readers see either no pair or a usable one, and a load
  // that throws is tried again on the next call.
  _reranker_pair.store(pair);
  return *pair;
}

void _reset_reranker_for_testing() {
  // Taking the loading lock makes a load in progress publish first, so its pair cannot reappear
  // after the reset.
  MutexLock guard(_reranker_lock);
  _reranker_pair.store(nullptr);
}

std::vector<std::pair<std::size_t, double>> rerank(const std::string& query, const std::vector<std::string>& documents,
                                                   std::size_t limit) {
  std::vector<std::pair<std::size_t, double>> ranked;
  ModelPair reranker = _get_reranker();
  if (!reranker.session) {
    for (std::size_t i = 0; i < documents.size() && i < limit; ++i) ranked.emplace_back(i, 0.0);
    return ranked;
  }
  if (documents.empty()) return ranked;
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(documents.size());
  for (const auto& document : documents) pairs.emplace_back(query, document);
  Ort::Value output = run_model(*reranker.session, reranker.tokenizer->encode_pair_batch(pairs), true);
  const std::size_t count = output.GetTensorTypeAndShapeInfo().GetElementCount();
  // The loop below reads one float per document, so the count must match exactly: a model with two
  // outputs per pair would give 40 scores for 20 documents and is refused. hybrid_search catches
  // this and keeps its fused order.
  if (count != documents.size()) throw std::runtime_error("Reranker gave " + std::to_string(count) +
                                                          " scores for " + std::to_string(documents.size()) + " documents");
  const float* scores = output.GetTensorData<float>();
  for (std::size_t i = 0; i < documents.size(); ++i) ranked.emplace_back(i, static_cast<double>(scores[i]));
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (ranked.size() > limit) ranked.resize(limit);
  return ranked;
}

}  // namespace murelin::embeddings
