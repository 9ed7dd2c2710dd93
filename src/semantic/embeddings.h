// Semantic search: the embedding model, text chunking, the chunk store with its in-memory
// vector index, and the semantic, hybrid and reranked orderings.
//
// The loaded models and the vector index are process-wide singletons, each guarded by a lock
// of its own; every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "store/sqlite.h"

namespace murelin::embeddings {

// Chunks and embeds one saved page, replaces its chunk rows, commits db, and adds the new
// vectors to the vector index. Throws when the model is unavailable or embedding fails.
void store_embeddings(std::int64_t page_id, const std::string& title, const std::string& body, db::Connection& db);

}  // namespace murelin::embeddings
