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
//  - once caught up, tries again the pages whose embedding failed while the model was loaded,
//    each when its pause is over (embed_retries.h), on the same low-priority helper thread.
// It looks at the setting and the model every `poll` (a settings save that turns semantic
// search on, or the end of a download pause, is noticed within it).
//
// Nothing here holds a lock that a request waits for while the model runs: pages are read
// without a transaction, the embedding runs outside any lock (it shares only the model's
// worker threads with the searches that embed their queries), a batch's rows are written in one
// short write transaction that readers never wait for, and the vectors go into the index one
// page at a time (a search waits for the index lock at most that long).
//
// Destruction stops the thread between two batches and joins it; a download in flight is
// waited for. One instance per process (the start-up owns it); its state is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace murelin::db {

inline constexpr std::chrono::milliseconds BACKGROUND_EMBEDDER_POLL{5000};

// How far the current catch-up pass is, for the reindex page.
struct CatchUpProgress {
  bool running = false;
  std::int64_t pages_done = 0;   // pages looked at in this pass
  std::int64_t pages_total = 0;  // pages without chunks when the pass started
  std::int64_t chunks_done = 0;  // chunk rows written in this pass
  std::chrono::steady_clock::duration elapsed{};  // since the pass started
};
// The progress of the process's background embedder (all zero while no pass runs).
CatchUpProgress catch_up_progress();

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
  // Runs work on a helper thread of low priority and waits for it.
  void on_low_priority_thread(const std::function<void()>& work);
  bool stopping();

  const std::chrono::milliseconds poll_;
  Mutex lock_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace murelin::db
