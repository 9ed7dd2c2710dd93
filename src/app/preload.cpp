#include "app/preload.h"

#include <exception>
#include <iostream>
#include <string>

#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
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
    std::string why;
    if (!embeddings::load_index(embeddings::index_file_path(), embeddings::database_id(), &why)) {
      // One line on stderr: the start-up lines on stdout stay as they are.
      std::cerr << "Vector index file not used (" << why << "): rebuilding the index." << std::endl;
      embeddings::build_index();
    }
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
