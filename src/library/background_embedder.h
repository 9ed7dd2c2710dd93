// The background embedder: obtains the embedding model and embeds what was stored without
// vectors, on a thread of its own, so that no save, import, sync or search waits for either.
//
// While the setting semantic_search counts as on (absent counts as on), the thread:
//  - downloads the model files when they are missing, unless the pause after a failed download
//    lasts (model.h: one line when a download starts, one when it ends, a failure pauses new
//    attempts for 10 minutes); a model placed by hand is used without any download;
//  - loads the model;
//  - once it sees the model loaded, and again whenever semantic search is turned back on,
//    catches up: every saved page and remote entry without a chunk row is embedded, a batch at
//    a time (catch_up.h), on a helper thread of low priority (nice 10), so the threads that
//    answer the user go first. A reindex running meanwhile re-embeds everything anyway: the
//    pass stops and is made again after it.
// It looks at the setting and the model every `poll` (a settings save that turns semantic
// search on, or the end of a download pause, is noticed within it).
//
// Destruction stops the thread between two batches and joins it; a download in flight is
// waited for. One instance per process (the start-up owns it); its state is its own.
#pragma once

#include <chrono>
#include <thread>

#include "base/mutex.h"

namespace murelin::db {

inline constexpr std::chrono::milliseconds BACKGROUND_EMBEDDER_POLL{5000};

class BackgroundEmbedder {
 public:
  explicit BackgroundEmbedder(std::chrono::milliseconds poll = BACKGROUND_EMBEDDER_POLL);
  ~BackgroundEmbedder();
  BackgroundEmbedder(const BackgroundEmbedder&) = delete;
  BackgroundEmbedder& operator=(const BackgroundEmbedder&) = delete;

 private:
  void run();
  // One look: download and load the model when needed; true when it is loaded.
  bool model_ready();
  // Embeds every page and entry without chunks; false when it stopped before the end.
  bool catch_up();
  bool stopping();

  const std::chrono::milliseconds poll_;
  Mutex lock_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace murelin::db
