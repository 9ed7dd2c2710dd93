#include "library/link_check_runner.h"

#include <exception>
#include <iterator>
#include <utility>

#include "base/thread_priority.h"
#include "store/db.h"
#include "store/time_text.h"

namespace murelin::db {

namespace {

// Pages read from the database at a time.
constexpr std::int64_t READ_BATCH = 32;
// How often an idle thread looks for a new check, or tries again a write that was refused.
constexpr std::chrono::milliseconds IDLE_WAIT{500};

}  // namespace

LinkCheckRunner::LinkCheckRunner(std::size_t workers, Resolver resolver, std::chrono::milliseconds time_limit)
    : resolver_(std::move(resolver)), time_limit_(time_limit) {
  {
    MutexLock lock(mutex_);
    last_store_ = Clock::now() - LINK_STORE_INTERVAL;
  }
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

LinkCheckRunner::~LinkCheckRunner() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : workers_) thread.join();
  store_results(/*force=*/true);
}

LinkCheckRunner::Taken LinkCheckRunner::take_page() {
  MutexLock lock(mutex_);
  if (stopping_) return {true, 0, std::nullopt};
  // A check being stopped hands out nothing more; its stop is written first.
  if (network_down_ != 0) return {false, check_, std::nullopt};
  if (unread_.empty() && !drained_) {
    PooledConnection db = get_db();
    const std::optional<std::int64_t> check = find_running_link_check(*db);
    if (!check) return {};
    if (*check != check_) switch_to(*check);
    for (PageAddress& page : read_pages_to_check(*db, check_, read_after_, READ_BATCH)) {
      read_after_ = page.id;
      unread_.push_back(std::move(page));
    }
    drained_ = unread_.empty();
  } else if (unread_.empty()) {
    // Drained: a new check may have been created once this one has ended.
    PooledConnection db = get_db();
    const std::optional<std::int64_t> check = find_running_link_check(*db);
    if (check && *check != check_) {
      switch_to(*check);
      drained_ = false;
    }
  }
  if (unread_.empty()) return {false, check_, std::nullopt};
  Taken taken{false, check_, std::move(unread_.front())};
  unread_.pop_front();
  ++in_hand_;
  return taken;
}

void LinkCheckRunner::hand_over(Result result) {
  MutexLock lock(mutex_);
  --in_hand_;
  const LinkReach reach = result.check.reach;
  if (result.check_id != check_ || network_down_ != 0) {
    // A page of a check stopped meanwhile: an answer is still worth keeping, silence is not.
    if (reach != LinkReach::Silent) pending_.push_back(std::move(result));
    return;
  }
  if (reach == LinkReach::Silent) {
    silent_.push_back(std::move(result));
    if (silent_.size() >= NETWORK_DOWN_AFTER) stop_network_down();
    return;
  }
  if (reach == LinkReach::Answered) {
    // The network works: the silent results before this answer are about their own sites.
    answered_ = true;
    pending_.insert(pending_.end(), std::make_move_iterator(silent_.begin()), std::make_move_iterator(silent_.end()));
    silent_.clear();
  }
  pending_.push_back(std::move(result));
}

void LinkCheckRunner::switch_to(std::int64_t check) {
  check_ = check;
  read_after_ = 0;
  answered_ = false;
  silent_.clear();
}

void LinkCheckRunner::stop_network_down() {
  network_down_ = check_;
  silent_.clear();
  unread_.clear();
}

void LinkCheckRunner::store_results(bool force) {
  std::vector<Result> batch;
  std::int64_t ending = 0;  // the check to end when none of its pages is left
  std::int64_t stopping = 0;  // the check to stop with the network down
  {
    MutexLock lock(mutex_);
    if (storing_) return;
    const bool all_back = drained_ && in_hand_ == 0 && check_ != 0 && network_down_ == 0;
    if ((all_back || (force && stopping_)) && !silent_.empty()) {
      if (answered_) {
        pending_.insert(pending_.end(), std::make_move_iterator(silent_.begin()),
                        std::make_move_iterator(silent_.end()));
        silent_.clear();
      } else if (all_back) {
        stop_network_down();  // the whole run without one answer
      }
    }
    stopping = network_down_;
    const bool due = !pending_.empty() && (force || all_back || Clock::now() >= last_store_ + LINK_STORE_INTERVAL);
    if (!due && !all_back && stopping == 0) return;
    storing_ = true;
    batch.swap(pending_);
    if (all_back && stopping == 0) ending = check_;
  }
  bool stored = false;
  bool ended = false;
  try {
    PooledConnection db = get_db();
    Transaction transaction(*db, /*immediate=*/true);
    for (const Result& result : batch) record_link_health(*db, result.page_id, result.check_id, result.check, result.checked);
    if (stopping != 0) {
      stop_link_check_network_down(*db, stopping, local_timestamp());
    } else if (ending != 0 && find_unfinished_link_check(*db) == ending) {
      if (count_pages_to_check(*db, ending) == 0) {
        finish_link_check(*db, ending, local_timestamp());
        ended = true;
      }
    } else if (ending != 0) {
      ended = true;  // ended already (by an earlier runner)
    }
    transaction.commit();
    stored = true;
  } catch (const std::exception&) {
    // A busy or failing database: the results stay pending and are written later.
  }
  MutexLock lock(mutex_);
  storing_ = false;
  last_store_ = Clock::now();
  if (!stored) {
    pending_.insert(pending_.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    return;
  }
  if (stopping != 0 && network_down_ == stopping) {
    // Stopped: the next look finds the next check to run (this one once it is started again).
    network_down_ = 0;
    check_ = 0;
    read_after_ = 0;
    drained_ = false;
    answered_ = false;
    return;
  }
  if (ending != 0 && check_ == ending && drained_) {
    // Ended: the next look finds the next check. Not ended although nothing was left to read
    // (pages the reads went past): read the check again from its start.
    if (ended) check_ = 0;
    read_after_ = 0;
    drained_ = false;
  }
}

void LinkCheckRunner::work() {
  lower_thread_priority();  // checks are background work: the user's requests go first
  while (true) {
    Taken taken;
    try {
      taken = take_page();
    } catch (const std::exception&) {
      // A busy or failing database: look again after the pause below.
    }
    if (taken.stop) return;
    if (taken.page) {
      LinkCheck check = check_link(taken.page->url, resolver_, time_limit_);
      hand_over({taken.check_id, taken.page->id, std::move(check), local_timestamp()});
    }
    store_results(/*force=*/false);
    if (taken.page) continue;
    MutexLock lock(mutex_);
    if (!stopping_) changed_.wait_for(mutex_, IDLE_WAIT);
  }
}

}  // namespace murelin::db
