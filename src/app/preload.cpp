#include "app/preload.h"

#include <exception>
#include <iostream>

#include "semantic/embeddings.h"
#include "store/db.h"

namespace murelin::app {

void _preload_embeddings() {
  try {
    if (db::get_setting("semantic_search", "0") != "1") {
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
    if (db::get_setting("use_reranker", "0") == "1") {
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
