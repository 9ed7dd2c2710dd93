// Embedding what was stored without vectors: saved pages and remote entries that have no chunk
// row, because they were saved while the model was not there yet (a download running, a
// failed one, semantic search turned on later), or by an earlier start.
//
// Each call handles one batch, in id order from a cursor that the caller keeps, so a caller can
// stop between batches, and a page that yields no chunk (nothing of 20 characters) or fails to
// embed is passed over instead of being tried again and again within one pass (a failure is
// recorded and tried again later, embed_retries.h).
//
// Thread safety: callable from any thread, on a connection the caller owns; the model and the
// vector index are guarded by their own locks. Never downloads (the model must be loaded or its
// files present, else the embedding fails and the batch stores nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "store/sqlite.h"

namespace murelin::embeddings {

// Saved pages embedded per batch.
constexpr std::size_t CATCH_UP_PAGES = 16;
// Remote entries embedded per batch (one text each).
constexpr std::size_t CATCH_UP_ENTRIES = 64;

// Embeds up to `limit` saved pages with an id above *after that have no chunk row, and stores
// their chunks in one transaction committed on db, then adds them to the vector index. A page
// that got chunks or changed its title or text while it was being embedded is left alone (its
// own save embedded it). Sets *after to the largest id looked at. Returns how many pages were
// looked at: 0 when none is left above the cursor. A page that fails to embed is passed over;
// a storage failure propagates (nothing of the batch is stored then). Adds the number of chunk
// rows written to *chunks_written when given.
std::size_t embed_pages_without_chunks(db::Connection& db, std::int64_t* after, std::size_t limit = CATCH_UP_PAGES,
                                       std::size_t* chunks_written = nullptr);

// How many saved pages have no chunk row (those a catch-up pass will look at).
std::int64_t count_pages_without_chunks(db::Connection& db);

// Embeds again, one at a time, the saved pages whose earlier embedding failed and whose next
// try is due (embed_retries.h), each committed on db by itself; a failure is recorded for the
// next try. Stops early when stop (if given) returns true. Returns how many pages it tried.
std::size_t retry_failed_pages(db::Connection& db, const std::function<bool()>& stop = {});

// The same for remote entries (store_remote_embeddings_batch's rows and vectors).
std::size_t embed_entries_without_chunks(db::Connection& db, std::int64_t* after,
                                         std::size_t limit = CATCH_UP_ENTRIES);

}  // namespace murelin::embeddings
