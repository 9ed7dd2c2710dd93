// Asking friends to search: one search sent to several subscribed peers at once, each on a
// thread of its own, while the caller goes on with its own work and then waits for the answers
// as long as it can afford.
//
// A FriendAsk starts its threads when it is made; each asks one friend through the asker it was
// given (normally rns_client::fetch_remote_search, which takes up to about a minute for a peer
// that is down) and keeps what came back. A friend that refused (403) is reported to
// on_refused, on the asking thread. Destroying the FriendAsk cancels the asks still waiting
// (their sleeps throw) and joins the threads.
//
// Thread-safe: wait_until and answers may be called from any thread while the asks run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/value.h"
#include "mesh/rns_client_repeats.h"

namespace murelin::friends {

// Results one friend's answer may bring, at most.
inline constexpr std::size_t MAX_FRIEND_RESULTS = 10;

struct Friend {
  std::int64_t id = 0;  // the subscription's
  std::string dest_hash;
  std::string name;
};

// One result of a friend: its passage as texts alternating unmarked and marked, starting with
// an unmarked one.
struct FriendHit {
  std::string url, title;
  std::vector<std::string> passage;
};

enum class AskState {
  waiting,   // no answer yet
  answered,  // hits holds the results (possibly none)
  refused,   // the friend does not share search
  busy,      // the friend is over its limits (429)
  failed,    // no answer: reason says why
};

struct FriendAnswer {
  Friend peer;
  AskState state = AskState::waiting;
  std::vector<FriendHit> hits;
  std::string reason;  // for failed
};

// Asks one friend to search for q; sleeps through sleep (which throws once the ask is
// cancelled). Returns the decoded JSON answer; throws PermissionDenied for a refusal and any
// other failure for no answer.
using Asker = std::function<Value(const Friend& peer, const std::string& q, const rns_client::SleepFunction& sleep)>;
using RefusalNote = std::function<void(const Friend& peer)>;

// The results of a friend's answer ({"results": [{"url", "title", "passage"}]}): at most
// MAX_FRIEND_RESULTS, skipping results that lack a text url starting with http:// or https://;
// a missing or non-text title counts as the url, a passage that is no list of texts as none.
// Throws ValueError when the answer is not an object with a "results" list.
std::vector<FriendHit> read_friend_hits(const Value& answer);

class FriendAsk {
 public:
  using Clock = std::chrono::steady_clock;

  FriendAsk(std::string q, std::vector<Friend> friends, Asker asker, RefusalNote on_refused);
  ~FriendAsk();
  FriendAsk(const FriendAsk&) = delete;
  FriendAsk& operator=(const FriendAsk&) = delete;

  const std::string& query() const { return q_; }
  Clock::time_point started() const { return started_; }

  // Waits until no friend is waiting any more, or until deadline; returns every friend's answer
  // so far, in the order of the friends given.
  std::vector<FriendAnswer> wait_until(Clock::time_point deadline);
  std::vector<FriendAnswer> answers();

 private:
  void ask(std::size_t index);
  void cancellable_sleep(double seconds);

  const std::string q_;
  const Clock::time_point started_;
  const Asker asker_;
  const RefusalNote on_refused_;
  Mutex lock_;
  CondVar changed_;
  std::vector<FriendAnswer> answers_ GUARDED_BY(lock_);
  bool cancelled_ GUARDED_BY(lock_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace murelin::friends
