// A saved page's embeddings in three steps, for a writer that stores many pages in one
// transaction of its own: embed_page (the slow part, on any thread, before the page is
// written), write_page_embeddings (inside the writer's transaction, without committing) and
// index_page_embeddings (once that transaction has committed). store_embeddings
// (embeddings.h) is the three in a row with a commit of its own.
//
// Thread safety as embeddings.h: callable from any thread; a PageEmbeddings is owned by its
// caller and used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "semantic/model.h"
#include "store/sqlite.h"

namespace murelin::embeddings {

struct PageEmbeddings {
  std::vector<std::string> chunks;     // the page's chunks; none: nothing to store
  Matrix matrix;                       // one float32 row per chunk
  std::vector<std::int64_t> chunk_ids;  // the rows written, set by write_page_embeddings
};

// Chunks title and body and embeds the chunks, with the background session
// (_get_background_session) when background, else the shared one. Throws when the model is
// unavailable or embedding fails.
PageEmbeddings embed_page(const std::string& title, const std::string& body, bool background = false);

// Replaces the page's chunk rows by these on db, without committing. No chunks: changes
// nothing (the page's earlier rows stay). Passes SqliteError on.
void write_page_embeddings(std::int64_t page_id, PageEmbeddings& embeddings, db::Connection& db);

// Adds the written rows to the vector index; call it only after their transaction committed.
void index_page_embeddings(const PageEmbeddings& embeddings);

}  // namespace murelin::embeddings
