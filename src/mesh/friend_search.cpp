/*
 * Runs one search against several friends in parallel and collects the outcomes in answers_, one
 * slot per friend. The constructor fills the slots before it starts the threads, so a thread can
 * find its friend by index and later replace that same slot. An answer is parsed on the asking
 * thread, which turns a malformed one into a failed state instead of an escaping exception. The
 * condition variable changed_ serves both directions: finished asks wake callers in wait_until,
 * and cancellation wakes asks that are sleeping.
 */
#include "mesh/friend_search.h"

#include <exception>
#include <stdexcept>

#include "base/errors.h"

namespace murelin::friends {

namespace {

// Thrown by the sleep of a cancelled ask: the asker lets it pass out.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("the search was cancelled") {}
};

bool http_url(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::vector<std::string> read_passage(const Value* passage) {
  std::vector<std::string> runs;
  if (!passage || !passage->is_list()) return runs;
  for (const Value& run : passage->as_list()) {
    // One run that is not text discards the whole passage: skipping only that run would shift the
    // alternation, and unmarked text would show as marked.
    if (!run.is_text()) return {};
    runs.push_back(run.as_text());
  }
  return runs;
}

}  // namespace

std::vector<FriendHit> read_friend_hits(const Value& answer) {
  const Value* results = answer.is_map() ? answer.get("results") : nullptr;
  if (!results || !results->is_list()) throw ValueError("Invalid search answer from remote");
  std::vector<FriendHit> hits;
  for (const Value& result : results->as_list()) {
    // The limit counts hits kept, not results read, so skipped entries do not use it up.
    if (hits.size() >= MAX_FRIEND_RESULTS) break;
    if (!result.is_map()) continue;
    const Value* url = result.get("url");
    if (!url || !url->is_text() || !http_url(url->as_text())) continue;
    const Value* title = result.get("title");
    FriendHit hit;
    hit.url = url->as_text();
    hit.title = title && title->is_text() && !title->as_text().empty() ? title->as_text() : hit.url;
    hit.passage = read_passage(result.get("passage"));
    hits.push_back(std::move(hit));
  }
  return hits;
}

FriendAsk::FriendAsk(std::string q, std::vector<Friend> friends, Asker asker, RefusalNote on_refused)
    : q_(std::move(q)), started_(Clock::now()), asker_(std::move(asker)), on_refused_(std::move(on_refused)) {
  {
    MutexLock lock(lock_);
    for (Friend& peer : friends) answers_.push_back({std::move(peer), AskState::waiting, {}, ""});
  }
  threads_.reserve(friends.size());
  // The loop above moved the elements out but left the vector's length, so friends.size() still
  // gives the number of slots.
  for (std::size_t i = 0; i < friends.size(); ++i) threads_.emplace_back([this, i] { ask(i); });
}

FriendAsk::~FriendAsk() {
  {
    MutexLock lock(lock_);
    cancelled_ = true;
  }
  changed_.notify_all();
  // Joining comes before any member is destroyed, because the threads use them through this. An
  // asker that is not in its sleep is waited for until it returns.
  for (std::thread& thread : threads_) thread.join();
}

void FriendAsk::cancellable_sleep(double seconds) {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  MutexLock lock(lock_);
  while (!cancelled_ && Clock::now() < until) changed_.wait_until(lock_, until);
  if (cancelled_) throw Cancelled();
}

void FriendAsk::ask(std::size_t index) {
  // A copy, so that the lock is not held during the request, which may be long.
  Friend peer;
  {
    MutexLock lock(lock_);
    peer = answers_[index].peer;
  }
  FriendAnswer outcome{peer, AskState::answered, {}, ""};
  try {
    outcome.hits = read_friend_hits(asker_(peer, q_, [this](double seconds) { cancellable_sleep(seconds); }));
  } catch (const PermissionDenied&) {
    outcome.state = AskState::refused;
  } catch (const std::exception& failure) {
    const std::string reason = failure.what();
    // The match is on the exact text; any other wording counts as failed. A cancelled sleep that
    // the asker lets out also ends here, as failed.
    outcome.state = reason == "Remote returned status 429" ? AskState::busy : AskState::failed;
    outcome.reason = reason;
  }
  if (outcome.state == AskState::refused && on_refused_) {
    try {
      on_refused_(peer);
    } catch (const std::exception&) {
      // Not remembered this time: the friend is asked again next time and refuses again.
    }
  }
  {
    MutexLock lock(lock_);
    // Stored after on_refused_ has run, so whoever sees the refused state knows the note was
    // already attempted.
    answers_[index] = std::move(outcome);
  }
  changed_.notify_all();
}

std::vector<FriendAnswer> FriendAsk::wait_until(Clock::time_point deadline) {
  MutexLock lock(lock_);
  for (;;) {
    bool waiting = false;
    for (const FriendAnswer& answer : answers_) waiting = waiting || answer.state == AskState::waiting;
    if (!waiting || cancelled_ || Clock::now() >= deadline) break;
    // The loop checks the slots again after every wake, since one finished friend does not mean
    // that all are done.
    changed_.wait_until(lock_, deadline);
  }
  return answers_;
}

std::vector<FriendAnswer> FriendAsk::answers() {
  MutexLock lock(lock_);
  return answers_;
}

}  // namespace murelin::friends
