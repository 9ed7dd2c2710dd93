// What a password guesser pays. Per client address: after FREE_FAILURES failed sign-ins the next
// attempt is refused for 1 s, each further failure doubling the wait up to 15 minutes; one line
// goes to standard output when an address's streak of refusals begins. Globally: a bucket of
// verifications (BURST, refilled one per REFILL) bounds the argon2id work of guessers spread
// over many addresses, whatever their number.
//
// Thread-safe (one lock); time is passed in so that tests need not wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "base/mutex.h"

namespace murelin::gateway {

class SignInLimits {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int FREE_FAILURES = 5;
  static constexpr std::chrono::seconds FIRST_WAIT{1};
  static constexpr std::chrono::seconds LONGEST_WAIT{15 * 60};
  static constexpr int BURST = 10;
  static constexpr std::chrono::seconds REFILL{3};
  // Addresses remembered at most; the oldest quiet ones are forgotten first.
  static constexpr std::size_t MAX_ADDRESSES = 10000;

  // True when address may try a password now; otherwise *wait is how long it must still wait
  // (and the first refusal of a streak prints its line).
  bool may_try(const std::string& address, Clock::time_point now, std::chrono::milliseconds* wait);
  // Takes one verification from the global bucket; false when it is empty.
  bool take_verification(Clock::time_point now);
  void failed(const std::string& address, Clock::time_point now);
  void succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point blocked_until{};
    Clock::time_point last_failure{};
    bool announced = false;  // the current streak of refusals has printed its line
  };
  void forget_oldest() REQUIRES(mutex_);

  Mutex mutex_;
  std::map<std::string, Record> records_ GUARDED_BY(mutex_);
  double tokens_ GUARDED_BY(mutex_) = BURST;
  Clock::time_point refilled_ GUARDED_BY(mutex_){};
};

}  // namespace murelin::gateway
