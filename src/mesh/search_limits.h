// How many searches the node answers for its peers: at most MAX_SEARCHES_AT_ONCE at the same
// time in all, and at most MAX_SEARCHES_PER_MINUTE in any minute for one asker (the identity a
// peer proved on its link, or the link itself when it proved none). The counts live in memory
// only and forget an asker a minute after its last search: nothing of the asker is stored.
//
// Thread-safe; the mesh threads take a slot for each search they answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"

namespace murelin::app {

inline constexpr std::size_t MAX_SEARCHES_AT_ONCE = 2;
inline constexpr std::size_t MAX_SEARCHES_PER_MINUTE = 30;

class SearchLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Why a search was refused.
  enum class Refusal { none, busy, too_many };

  // A search being answered; gives its slot back when destroyed.
  class Slot {
   public:
    explicit Slot(SearchLimits& limits) : limits_(limits) {}
    ~Slot() { limits_.release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    SearchLimits& limits_;
  };

  // A slot for asker's search at now, or nullptr with the reason in refusal. A search refused
  // as busy does not count toward the asker's minute; one refused for the minute does not either.
  std::unique_ptr<Slot> begin(const std::string& asker, Clock::time_point now, Refusal* refusal);

 private:
  void release();

  Mutex lock_;
  std::size_t running_ GUARDED_BY(lock_) = 0;
  std::map<std::string, std::deque<Clock::time_point>> recent_ GUARDED_BY(lock_);
};

}  // namespace murelin::app
