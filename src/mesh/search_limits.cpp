/*
 * Admits a search under two limits checked under one lock: a count of running searches and a
 * sliding minute of start times per asker. An admitted search holds a Slot, whose destructor
 * lowers the count through release.
 */
#include "mesh/search_limits.h"

namespace murelin::app {

std::unique_ptr<SearchLimits::Slot> SearchLimits::begin(const std::string& asker, Clock::time_point now,
                                                        Refusal* refusal) {
  MutexLock lock(lock_);
  const Clock::time_point minute_ago = now - std::chrono::minutes(1);
  // Askers whose last search is older than a minute are forgotten.
  for (auto it = recent_.begin(); it != recent_.end();) {
    // Oldest first; a start exactly 60 seconds old no longer counts.
    std::deque<Clock::time_point>& times = it->second;
    while (!times.empty() && times.front() <= minute_ago) times.pop_front();
    it = times.empty() ? recent_.erase(it) : std::next(it);
  }
  // Tested before recent_[asker], which would add an empty entry for an asker refused as busy.
  if (running_ >= MAX_SEARCHES_AT_ONCE) {
    *refusal = Refusal::busy;
    return nullptr;
  }
  std::deque<Clock::time_point>& times = recent_[asker];
  if (times.size() >= MAX_SEARCHES_PER_MINUTE) {
    *refusal = Refusal::too_many;
    return nullptr;
  }
  times.push_back(now);
  ++running_;
  *refusal = Refusal::none;
  // The Slot keeps a reference, so this object must outlive it.
  return std::make_unique<Slot>(*this);
}

void SearchLimits::release() {
  MutexLock lock(lock_);
  --running_;
}

}  // namespace murelin::app
