/*
 * Counts failures by page and derives from the count when a page may be tried again. Callers
 * report outcomes through failed and succeeded; due only reads, so a page stays due until its next
 * outcome is reported.
 */
#include "semantic/embed_retries.h"

namespace murelin::embeddings {

void EmbedRetries::failed(std::int64_t page_id, const std::string& reason) {
  MutexLock guard(lock_);
  Failure& failure = pages_[page_id];
  ++failure.failures;
  // 1, 2, 4, ... times the first pause; the shift stays small since failures stop at the limit.
  const int doublings = std::min(failure.failures, MAX_FAILURES) - 1;
  // The third failure waits 4 minutes. The count can pass the limit when a save fails too, and
  // std::min then holds the shift at 5.
  failure.next_try = clock_() + RETRY_FIRST * (1 << doublings);
  last_reason_ = reason;
}

void EmbedRetries::succeeded(std::int64_t page_id) {
  MutexLock guard(lock_);
  pages_.erase(page_id);
}

void EmbedRetries::clear() {
  MutexLock guard(lock_);
  pages_.clear();
  last_reason_.clear();
}

std::vector<std::int64_t> EmbedRetries::due() const {
  MutexLock guard(lock_);
  const auto now = clock_();
  std::vector<std::int64_t> ids;
  for (const auto& [id, failure] : pages_) {
    // Pages at the limit stay in the map, where counts reports them as given up.
    if (failure.failures < MAX_FAILURES && failure.next_try <= now) ids.push_back(id);
  }
  return ids;
}

EmbedRetries::Counts EmbedRetries::counts() const {
  MutexLock guard(lock_);
  Counts counts;
  counts.failed = pages_.size();
  for (const auto& [id, failure] : pages_) {
    if (failure.failures >= MAX_FAILURES) ++counts.given_up;
  }
  // succeeded leaves last_reason_ in place, so it is passed on only while some page is still
  // recorded.
  if (!pages_.empty()) counts.last_reason = last_reason_;
  return counts;
}

void EmbedRetries::set_clock(Clock clock) {
  MutexLock guard(lock_);
  clock_ = clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now);
}

EmbedRetries& page_embed_retries() {
  static EmbedRetries retries;
  return retries;
}

}  // namespace murelin::embeddings
