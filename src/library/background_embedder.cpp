#include "library/background_embedder.h"

#include <exception>

#include "base/thread_priority.h"
#include "semantic/catch_up.h"
#include "semantic/embed_retries.h"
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

struct ProgressState {
  Mutex lock;
  CatchUpProgress progress GUARDED_BY(lock);
  std::chrono::steady_clock::time_point started GUARDED_BY(lock);
};

ProgressState& progress_state() {
  static ProgressState state;
  return state;
}

void start_progress(std::int64_t pages_total) {
  ProgressState& state = progress_state();
  MutexLock guard(state.lock);
  state.progress = CatchUpProgress{true, 0, pages_total, 0, {}};
  state.started = std::chrono::steady_clock::now();
}

void add_progress(std::int64_t pages, std::int64_t chunks) {
  ProgressState& state = progress_state();
  MutexLock guard(state.lock);
  state.progress.pages_done += pages;
  state.progress.chunks_done += chunks;
}

void end_progress() {
  ProgressState& state = progress_state();
  MutexLock guard(state.lock);
  state.progress = CatchUpProgress{};
}

}  // namespace

CatchUpProgress catch_up_progress() {
  ProgressState& state = progress_state();
  MutexLock guard(state.lock);
  CatchUpProgress progress = state.progress;
  if (progress.running) progress.elapsed = std::chrono::steady_clock::now() - state.started;
  return progress;
}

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

void BackgroundEmbedder::on_low_priority_thread(const std::function<void()>& work) {
  // Started from this thread (normal priority) and lowered at once: the model's own worker
  // threads were made by whoever loaded it and keep their priority.
  std::thread helper([&work] {
    lower_thread_priority();
    work();
  });
  helper.join();
}

bool BackgroundEmbedder::catch_up() {
  bool finished = false;
  on_low_priority_thread([this, &finished] {
    try {
      PooledConnection db = get_db();
      start_progress(embeddings::count_pages_without_chunks(*db));
      std::int64_t after = 0;
      while (!stopping() && !embeddings::reindex_running()) {
        std::size_t chunks = 0;
        const std::size_t pages = embeddings::embed_pages_without_chunks(*db, &after, embeddings::CATCH_UP_PAGES, &chunks);
        if (pages == 0) break;
        add_progress(static_cast<std::int64_t>(pages), static_cast<std::int64_t>(chunks));
      }
      end_progress();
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
    end_progress();
  });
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
    } else if (!embeddings::reindex_running() && !embeddings::page_embed_retries().due().empty()) {
      on_low_priority_thread([this] {
        try {
          PooledConnection db = get_db();
          embeddings::retry_failed_pages(*db, [this] { return stopping() || embeddings::reindex_running(); });
        } catch (const std::exception&) {
          // No connection now: the next poll tries again.
        }
      });
    }
    MutexLock guard(lock_);
    if (!stopping_) wake_.wait_for(lock_, poll_);
  }
}

}  // namespace murelin::db
