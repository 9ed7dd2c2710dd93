// Semantic search: the embedding model, text chunking, the chunk store with its in-memory
// vector index, and the semantic, hybrid and reranked orderings.
//
// The loaded models and the vector index are process-wide singletons, each guarded by a lock
// of its own; every function here may be called from any thread. Functions handed a
// connection use it, never return or close it; the store operations below commit it.
//
// Callers:
//  - page indexing and the manual add call store_embeddings after committing the page, when
//    the setting semantic_search counts as on, and catch its failures (it fails at once while
//    the model is not downloaded: the page then waits for the background catch-up);
//  - subscription synchronisation calls store_remote_embeddings_batch with its received entries;
//  - the reindex page runs reindex_all on a background thread with a progress callback;
//  - the search page calls hybrid_search (limit 100, its connection, its use_reranker setting)
//    with its full-text page ids and falls back to them on any failure;
//  - the start-up preload calls load_index (build_index when the index file cannot be used),
//    _ensure_model, _get_session and _get_reranker; the start-up owns the IndexSaver
//    (index_saver.h) and the background embedder (library), which downloads the model and
//    embeds what was stored without vectors (catch_up.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "semantic/chunking.h"
#include "semantic/model.h"
#include "semantic/ranking.h"
#include "semantic/vector_index.h"
#include "store/sqlite.h"

namespace murelin::embeddings {

// Chunks and embeds one saved page, replaces its chunk rows, commits db, and adds the new
// vectors to the vector index. A page that yields no chunk changes nothing (its earlier rows
// stay). Throws when the model is unavailable or embedding fails (nothing deleted then), or on
// a storage failure; a failure after the commit leaves the rows out of the index until the
// next rebuild. A failure while the model is loaded is recorded for a later try
// (embed_retries.h); a success forgets an earlier failure.
void store_embeddings(std::int64_t page_id, const std::string& title, const std::string& body, db::Connection& db);

// Embeds one remote entry ("<title>: <note>", or the title alone when the note is empty),
// replaces its chunk row, commits db and adds the vector to the index. An entry with neither
// text stores nothing. Throws like store_embeddings.
void store_remote_embeddings(std::int64_t remote_page_id, const std::string& title, const std::string& note,
                             db::Connection& db);

// One received remote entry, for store_remote_embeddings_batch.
struct RemoteEntryText {
  std::int64_t remote_page_id = 0;
  std::string title;
  std::string note;
};

// Stores the vectors of several remote entries with the same rows and vectors as
// store_remote_embeddings called for each in order, but embeds them in runs of EMBED_BATCH
// texts (one model run each) and writes and commits each run's rows together. Entries without
// text are skipped. A run that fails is retried entry by entry, and an entry that fails alone
// is left without a vector (as a failing store_remote_embeddings would leave it); returns how
// many entries got one. Never throws for a failing entry; a storage failure of a retry is
// swallowed likewise.
std::size_t store_remote_embeddings_batch(const std::vector<RemoteEntryText>& entries, db::Connection& db);

// Called with (pages done, total pages) after each saved page of a reindex, counting from 1.
using ProgressCallback = std::function<void(std::int64_t current, std::int64_t total)>;

// Loads the embedding model (never downloading it) and, only once it is loaded, deletes every
// chunk row, embeds every saved page (reporting progress) and every remote entry again, then
// rebuilds the vector index. A model that cannot be loaded throws before anything is deleted.
// Uses db when given, else a borrowed connection. Any later failure stops the run and
// propagates (no rebuild then; the rows made so far stay).
// Long-running: meant for a background thread.
void reindex_all(db::Connection* db = nullptr, const ProgressCallback& progress_callback = {});

// True while reindex_all runs on some thread: the background catch-up (catch_up.h) waits
// instead of embedding the same pages a second time.
bool reindex_running();

}  // namespace murelin::embeddings
