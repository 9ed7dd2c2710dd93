// Hooks for tests of the semantic layer and of the layers above it: they reset process-wide
// state between tests and look into the vector index. Production code never includes this
// header.
#pragma once

#include <cstddef>

namespace murelin::embeddings {

// Forgets the published embedding model and any download pause (with its test clock), so the
// next call loads again.
void _reset_session_for_testing();

// Forgets the published reranker.
void _reset_reranker_for_testing();

// Number of labels and capacity of the vector index (0 and 0 without one).
std::size_t _index_size();
std::size_t _index_capacity();

// Drops the vector index.
void _clear_index_for_testing();

}  // namespace murelin::embeddings
