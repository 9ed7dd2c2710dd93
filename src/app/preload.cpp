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
    // The index first: it needs no model, so a model that is still to be downloaded (or whose
    // download fails) does not keep the stored vectors out of it.
    std::string why;
    if (!embeddings::load_index(embeddings::index_file_path(), embeddings::database_id(), &why)) {
      // One line on stderr: the start-up lines on stdout stay as they are.
      std::cerr << "Vector index file not used (" << why << "): rebuilding the index." << std::endl;
      embeddings::build_index();
    }
    // This thread may wait for a download; requests never do (they search by full text and
    // store pages without vectors until the model is loaded).
    embeddings::_ensure_model();
    embeddings::_get_session();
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
