// The background link checker: works through the unfinished link check of the database
// (store/link_health_store.h) on threads of its own, so that the HTTP thread never waits for
// the sites.
//
// LINK_CHECK_WORKERS threads, each at a lower priority than the rest of the process, take the
// pages still to check one at a time, in id order (the runner reads them from the database a
// few at a time and hands each out once), so at most that many requests are under way at once.
// Each page is checked by check_link (store/link_check.h): the private-network guard on every
// target, the fetcher's time limits. The results are written together, in one transaction at
// most about every LINK_STORE_INTERVAL, by whichever thread finds them due, so that the searches
// reading beside a check see a few commits a second rather than one per page. When no page of
// the check is left to check, the transaction that writes the last results ends the check. A
// check writes nothing but its results and its own row.
//
// Crash contract: a page's result is written once, in one transaction; after a kill or restart
// every page without a result of the unfinished check is checked (again, when it was in hand or
// its result was not yet written), and a page with one is never checked again by that check.
//
// A machine that is offline must not have its whole library called gone: a result whose request
// reached no server (link_check.h: LinkReach::Silent) is held back until a request of the same
// run is answered, and then written as it is (a name that no longer resolves, beside sites that
// answer, is gone). When NETWORK_DOWN_AFTER results in a row are silent, or the run has checked
// every page without a single answer, the check stops with the network down: the silent
// results are dropped, the check keeps what was written and stays unfinished, and it goes on
// with the pages still to check when it is started again (link_health_store.h).
//
// The threads pick up a check created later by looking every half second. Destruction stops
// them: each finishes the page in hand (bounded by the fetcher's time limit), the results not
// yet written are written once more if they can be, and all are joined. A write refused by the
// database is tried again, without checking again, until it succeeds or the runner stops. One
// runner per database at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "store/address_guard.h"
#include "store/follow_redirects.h"
#include "store/link_check.h"
#include "store/link_health_store.h"

namespace murelin::db {

inline constexpr std::size_t LINK_CHECK_WORKERS = 4;
// The longest a result waits to be written while more keep coming.
inline constexpr std::chrono::milliseconds LINK_STORE_INTERVAL{500};
// Silent results in a row (no answer between them) that stop a check with the network down.
inline constexpr std::size_t NETWORK_DOWN_AFTER = 20;

class LinkCheckRunner {
 public:
  // resolver and time_limit are those of every check (replaceable for tests).
  explicit LinkCheckRunner(std::size_t workers = LINK_CHECK_WORKERS, Resolver resolver = system_resolve,
                           std::chrono::milliseconds time_limit = FETCH_TIME_LIMIT);
  ~LinkCheckRunner();
  LinkCheckRunner(const LinkCheckRunner&) = delete;
  LinkCheckRunner& operator=(const LinkCheckRunner&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  struct Result {
    std::int64_t check_id = 0, page_id = 0;
    LinkCheck check;
    std::string checked;  // timestamp
  };
  struct Taken {
    bool stop = false;
    std::int64_t check_id = 0;
    std::optional<PageAddress> page;  // none: nothing to check now
  };

  void work();
  // The next page to check, reading more from the database when none is in memory.
  Taken take_page();
  void hand_over(Result result);
  // Makes check the one whose pages are read, from its first page.
  void switch_to(std::int64_t check) REQUIRES(mutex_);
  // Drops the silent results held back and has the next write stop the check (network down).
  void stop_network_down() REQUIRES(mutex_);
  // Writes the pending results when they are due (or always, with force), ending the check
  // when every page it handed out is back and none is left. Never throws: what cannot be
  // written stays pending.
  void store_results(bool force);

  const Resolver resolver_;
  const std::chrono::milliseconds time_limit_;
  Mutex mutex_;
  CondVar changed_;  // the runner stops
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::int64_t check_ GUARDED_BY(mutex_) = 0;       // the check whose pages were read
  std::int64_t read_after_ GUARDED_BY(mutex_) = 0;  // the largest page id read of it
  bool drained_ GUARDED_BY(mutex_) = false;         // a read of it found no page left
  std::deque<PageAddress> unread_ GUARDED_BY(mutex_);  // read, not yet taken
  std::size_t in_hand_ GUARDED_BY(mutex_) = 0;          // taken, being checked
  std::vector<Result> pending_ GUARDED_BY(mutex_);      // checked, not yet written
  // Of the check in check_: whether a request of this run was answered, the silent results
  // since the last answer (held back), and the check to stop with the network down (0: none).
  bool answered_ GUARDED_BY(mutex_) = false;
  std::vector<Result> silent_ GUARDED_BY(mutex_);
  std::int64_t network_down_ GUARDED_BY(mutex_) = 0;
  bool storing_ GUARDED_BY(mutex_) = false;             // a thread is writing results
  Clock::time_point last_store_ GUARDED_BY(mutex_);
  std::vector<std::thread> workers_;
};

}  // namespace murelin::db
