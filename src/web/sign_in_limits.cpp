/*
 * Keeps a failure count for each remembered address and one token bucket shared by all, under one
 * lock. failed makes or extends an address's record, may_try consults it and succeeded erases it;
 * take_verification deals with the bucket alone. Waiting out a block does not reset the count, so
 * the next failure blocks for longer, up to the cap.
 */
#include "web/sign_in_limits.h"

#include <algorithm>

#include "base/console.h"

namespace murelin::gateway {

bool SignInLimits::may_try(const std::string& address, Clock::time_point now, std::chrono::milliseconds* wait) {
  MutexLock lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end() || now >= it->second.blocked_until) {
    // The block is over, so the next refusal prints its line again.
    if (it != records_.end()) it->second.announced = false;
    return true;
  }
  *wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.blocked_until - now);
  if (!it->second.announced) {
    it->second.announced = true;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(it->second.blocked_until - now).count();
    print_line("Sign-in refused for " + address + " after " + std::to_string(it->second.failures) +
               " failed attempts; next try in " + std::to_string(seconds) + " s");
  }
  return false;
}

bool SignInLimits::take_verification(Clock::time_point now) {
  MutexLock lock(mutex_);
  if (refilled_ == Clock::time_point{}) refilled_ = now;
  // Parts of a token add up: 1.5 s earns half of one.
  const double earned = std::chrono::duration<double>(now - refilled_) / std::chrono::duration<double>(REFILL);
  tokens_ = std::min<double>(BURST, tokens_ + earned);
  refilled_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

void SignInLimits::failed(const std::string& address, Clock::time_point now) {
  MutexLock lock(mutex_);
  // An address already known needs no new place, so nothing is forgotten for it.
  if (!records_.contains(address) && records_.size() >= MAX_ADDRESSES) forget_oldest();
  Record& record = records_[address];
  ++record.failures;
  record.last_failure = now;
  if (record.failures >= FREE_FAILURES) {
    // The fifth failure gives 1 s, the eighth 8 s, and the fifteenth 1024 s, cut to 900. The limit
    // of 20 keeps the shift in range.
    const int doublings = std::min(record.failures - FREE_FAILURES, 20);
    const auto wait = std::min<std::chrono::seconds>(FIRST_WAIT * (1LL << doublings), LONGEST_WAIT);
    record.blocked_until = now + wait;
  }
}

void SignInLimits::succeeded(const std::string& address) {
  MutexLock lock(mutex_);
  records_.erase(address);
}

void SignInLimits::forget_oldest() {
  auto oldest = records_.begin();
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (it->second.last_failure < oldest->second.last_failure) oldest = it;
  }
  if (oldest != records_.end()) records_.erase(oldest);
}

}  // namespace murelin::gateway
