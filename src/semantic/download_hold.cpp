/*
 * Keeps the time and reason of the last failed download and decides from them whether a new one
 * may start. No timer ends a pause: each query compares the clock with the time of failure, so
 * failed_at_ may still be set after the pause has run out.
 */
#include "semantic/download_hold.h"

#include <iostream>
#include <stdexcept>

namespace murelin::embeddings {

void DownloadHold::check() const {
  MutexLock guard(lock_);
  if (!failed_at_ || clock_() - *failed_at_ >= PAUSE) return;
  throw std::runtime_error(reason_ + " (no new download within 10 minutes of the failure, unless one is asked for on the reindex page or the settings are saved)");
}

bool DownloadHold::paused() const {
  MutexLock guard(lock_);
  return failed_at_ && clock_() - *failed_at_ < PAUSE;
}

std::optional<DownloadHold::Pause> DownloadHold::pause() const {
  MutexLock guard(lock_);
  if (!failed_at_) return std::nullopt;
  // One clock reading serves both the test and the remainder, so left is above zero: 4 minutes
  // passed leave 6.
  const auto passed = clock_() - *failed_at_;
  if (passed >= PAUSE) return std::nullopt;
  return Pause{reason_, PAUSE - passed};
}

void DownloadHold::failed(const std::string& reason) {
  {
    MutexLock guard(lock_);
    failed_at_ = clock_();
    reason_ = reason;
  }
  // One string, one write: lines of other threads do not cut into it.
  std::cout << ("Model download failed: " + reason + "; not retrying for 10 minutes.\n") << std::flush;
}

void DownloadHold::release() {
  MutexLock guard(lock_);
  failed_at_.reset();
  reason_.clear();
}

void DownloadHold::set_clock(Clock clock) {
  MutexLock guard(lock_);
  // Calling an empty std::function would throw, so the steady clock takes its place.
  clock_ = clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now);
}

DownloadHold& model_download_hold() {
  static DownloadHold hold;
  return hold;
}

}  // namespace murelin::embeddings
