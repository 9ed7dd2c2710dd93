// The pause after a failed download of the embedding model's files.
//
// Without the network every save, search and preload would try the download again, each
// attempt waiting on a connection and printing its own line. After a failure the hold refuses
// new attempts for PAUSE, or until released (a save of the settings page releases it, since
// the user may have changed what needs the model), and says so once on standard output.
//
// Internal to the semantic subsystem and its tests: the clock can be replaced so a test moves
// time on without sleeping.
//
// Thread safety: every member may be called from any thread; the state sits behind one small
// lock that is never held during a download or a print.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace murelin::embeddings {

class DownloadHold {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes PAUSE{10};

  explicit DownloadHold(Clock clock = &std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // Returns normally when a download may be tried; while a pause lasts, throws
  // std::runtime_error holding the failure that started it.
  void check() const;

  // True while a pause lasts: check() would throw.
  bool paused() const;

  // The failure that started the pause that lasts now, and the time left of it; none when no
  // pause lasts.
  struct Pause {
    std::string reason;
    std::chrono::steady_clock::duration left;
  };
  std::optional<Pause> pause() const;

  // Records a failed download: a pause of PAUSE starts now. Prints one line naming the reason.
  void failed(const std::string& reason);

  // Ends any pause, so the next check() lets a download through.
  void release();

  // Replaces the clock (tests); an empty clock restores the steady clock.
  void set_clock(Clock clock);

 private:
  mutable Mutex lock_;
  Clock clock_ GUARDED_BY(lock_);
  // When the last failure happened, while a pause may last; empty when released.
  std::optional<std::chrono::steady_clock::time_point> failed_at_ GUARDED_BY(lock_);
  std::string reason_ GUARDED_BY(lock_);
};

// The process-wide hold of the embedding model's download, used by _ensure_model.
DownloadHold& model_download_hold();

}  // namespace murelin::embeddings
