// Saved pages whose embedding failed while the model was loaded, and when each is tried again.
//
// Such a failure belongs to the page (a text the tokenizer or the model cannot take, a chunking
// that fails, a write refused by a busy database), not to the model, so the page is tried again
// later by the background embedder, with a pause that doubles after every failure (RETRY_FIRST,
// then twice as long, ...) until MAX_FAILURES failures; then it waits for the next start or a
// reindex. A page that gets its embeddings in any way (a save, a retry, a reindex) is forgotten.
// The reindex page shows the counts.
//
// Thread safety: every member may be called from any thread; the state sits behind one small
// lock that is never held while anything is embedded. The clock can be replaced (tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace murelin::embeddings {

class EmbedRetries {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes RETRY_FIRST{1};
  static constexpr int MAX_FAILURES = 6;  // the first failure and five retries

  explicit EmbedRetries(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Records a failed embedding of the page: the next try waits RETRY_FIRST after the first
  // failure, and twice as long after each further one; none after MAX_FAILURES.
  void failed(std::int64_t page_id, const std::string& reason);
  // Forgets the page: it has its embeddings, or it is gone.
  void succeeded(std::int64_t page_id);
  // Forgets every page (a reindex embedded them all again).
  void clear();

  // The pages whose next try is due now, in id order.
  std::vector<std::int64_t> due() const;

  struct Counts {
    std::size_t failed = 0;     // pages whose last embedding failed
    std::size_t given_up = 0;   // of those, the ones that will not be tried again before a restart
    std::string last_reason;    // the most recent failure's text
  };
  Counts counts() const;

  void set_clock(Clock clock);

 private:
  struct Failure {
    int failures = 0;
    std::chrono::steady_clock::time_point next_try;
  };
  mutable Mutex lock_;
  Clock clock_ GUARDED_BY(lock_);
  std::map<std::int64_t, Failure> pages_ GUARDED_BY(lock_);
  std::string last_reason_ GUARDED_BY(lock_);
};

// The process-wide record, kept by store_embeddings and the background catch-up.
EmbedRetries& page_embed_retries();

}  // namespace murelin::embeddings
