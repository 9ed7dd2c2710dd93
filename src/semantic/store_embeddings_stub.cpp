// Placeholder until the chunk store lands: semantic indexing is reported unavailable, which
// every caller already treats as "no vectors for this page".
#include <stdexcept>

#include "semantic/embeddings.h"

namespace murelin::embeddings {

void store_embeddings(std::int64_t, const std::string&, const std::string&, db::Connection&) {
  throw std::runtime_error("semantic search is not available");
}

}  // namespace murelin::embeddings
