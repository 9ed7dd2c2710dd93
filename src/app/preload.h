// Background loading of the semantic search model and vector index at start.
#pragma once

namespace murelin::app {

// Body of the preload thread, started once (detached) during start-up. When the setting
// semantic_search is "1" (absent counts as on, as for every reader), loads the vector index
// from its file when the file matches the database (else prints why on stderr and builds it
// from the stored chunks), then loads the embedding model, downloading its files first when
// they are missing (on this thread: requests never wait for it), and, when
// use_reranker is "1", loads the reranker; prints "Semantic search ready." or "Semantic search
// ready (with reranker).". Otherwise prints "Semantic search disabled.". Any failure is caught
// and printed as "Semantic search unavailable: <failure text>"; nothing is retried. Never throws.
void _preload_embeddings();

}  // namespace murelin::app
