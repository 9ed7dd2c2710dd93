// The background fetch of missing readable copies: pages saved before copies were kept (or whose
// copy could not be made then) get one, without the HTTP thread fetching anything.
//
// A run is asked for by start_copy_fetch() and recorded in the setting readable_copy_fetch_after:
// empty while no run is under way, else the largest page id the run has tried (starting at 0).
// The runner works through the pages without a copy above that id, by id, COPY_BATCH at a time,
// fetching each batch on up to its workers' number of threads at once (as index_url fetches:
// canonical URL, private-network guard, the fetcher's time limits) at a lower priority than the
// threads that answer the user, and stores each copy it gets in a transaction of its own. Only
// the copy is written: the page's text, title, links and time stay as saved. A page whose fetch
// fails, or that gives no copy, is passed over and stays without one.
//
// Resumable: the setting moves past a batch only after every page of it was tried, so after a
// kill or restart the run goes on from the batch it was in (pages of it that got their copy are
// not fetched again). The run ends, setting the key back to empty, when no page above the
// position lacks a copy.
//
// The runner looks at the setting every COPY_POLL_INTERVAL. Destruction stops it: the fetches in
// hand finish (each bounded by the fetcher's time limits), the position stays where it was, and
// the threads are joined. One runner per database at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "base/mutex.h"
#include "store/sqlite.h"

namespace murelin::db {

inline constexpr std::size_t COPY_WORKERS = 4;
inline constexpr std::int64_t COPY_BATCH = 16;
inline constexpr std::chrono::milliseconds COPY_POLL_INTERVAL{1000};

// Asks for a run unless one is under way; false (changing nothing) when one is. Borrows its own
// connection and commits. Callable from any thread.
bool start_copy_fetch();

// A run's state, for the reindex page.
struct CopyFetchProgress {
  bool running = false;
  std::int64_t left = 0;  // pages without a copy that the running run has not tried yet
};
CopyFetchProgress copy_fetch_progress(Connection& db);

class CopyRunner {
 public:
  explicit CopyRunner(std::size_t workers = COPY_WORKERS);
  ~CopyRunner();
  CopyRunner(const CopyRunner&) = delete;
  CopyRunner& operator=(const CopyRunner&) = delete;

 private:
  void work();
  // Waits up to timeout; true when the runner is stopping.
  bool wait_for_stop(std::chrono::milliseconds timeout);
  bool stopping();

  const std::size_t workers_;
  Mutex mutex_;
  CondVar changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace murelin::db
