#include "library/background_embedder.h"

#include <exception>

#include "base/thread_priority.h"
#include "semantic/catch_up.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/settings.h"

namespace murelin::db {

namespace {

bool semantic_search_on() {
  try {
    return settings::is_on(settings::SEMANTIC_SEARCH);
  } catch (const std::exception&) {
    return false;  // the database is busy or gone: look again at the next poll
  }
}

}  // namespace

BackgroundEmbedder::BackgroundEmbedder(std::chrono::milliseconds poll) : poll_(poll), thread_([this] { run(); }) {}

BackgroundEmbedder::~BackgroundEmbedder() {
  {
    MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool BackgroundEmbedder::stopping() {
  MutexLock guard(lock_);
  return stopping_;
}

bool BackgroundEmbedder::model_ready() {
  if (embeddings::model_loaded()) return true;
  try {
    if (!embeddings::model_files_present()) {
      if (embeddings::model_download_paused()) return false;
      embeddings::_ensure_model();  // prints its own lines, and the failure's
    }
    embeddings::_get_session();
    return true;
  } catch (const std::exception&) {
    return false;  // tried again at the next poll (a failed download after its pause)
  }
}

bool BackgroundEmbedder::catch_up() {
  bool finished = false;
  // Started from this thread (normal priority) and lowered at once: the model's own worker
  // threads were made by whoever loaded it and keep their priority.
  std::thread helper([this, &finished] {
    lower_thread_priority();
    try {
      PooledConnection db = get_db();
      std::int64_t after = 0;
      while (!stopping() && !embeddings::reindex_running()) {
        if (embeddings::embed_pages_without_chunks(*db, &after) == 0) break;
      }
      after = 0;
      while (!stopping() && !embeddings::reindex_running()) {
        if (embeddings::embed_entries_without_chunks(*db, &after) == 0) {
          finished = true;
          break;
        }
      }
    } catch (const std::exception&) {
      // A storage failure (the database busy for longer than its timeout): the next poll
      // makes the pass again.
    }
  });
  helper.join();
  return finished;
}

void BackgroundEmbedder::run() {
  // True once a pass found nothing left since the model was loaded and semantic search on.
  bool caught_up = false;
  while (!stopping()) {
    if (!semantic_search_on()) {
      caught_up = false;
    } else if (!model_ready()) {
      caught_up = false;
    } else if (!caught_up) {
      caught_up = catch_up();
    }
    MutexLock guard(lock_);
    if (!stopping_) wake_.wait_for(lock_, poll_);
  }
}

}  // namespace murelin::db
