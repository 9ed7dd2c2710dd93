#include "app/preload.h"

#include <exception>
#include <iostream>

#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/settings.h"

namespace murelin::app {

void _preload_embeddings() {
  try {
    if (!settings::is_on(settings::SEMANTIC_SEARCH_AT_PRELOAD)) {
      std::cout << "Semantic search disabled." << std::endl;
      return;
    }
  } catch (const std::exception& e) {
    std::cout << "Semantic search unavailable: " << e.what() << std::endl;
    return;
  }
  try {
    embeddings::_get_session();
    embeddings::build_index();
    if (settings::is_on(settings::USE_RERANKER_AT_PRELOAD)) {
      embeddings::_get_reranker();
      std::cout << "Semantic search ready (with reranker)." << std::endl;
    } else {
      std::cout << "Semantic search ready." << std::endl;
    }
  } catch (const std::exception& e) {
    std::cout << "Semantic search unavailable: " << e.what() << std::endl;
  }
}

}  // namespace murelin::app
