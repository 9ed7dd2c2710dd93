#include "library/copy_runner.h"


#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/integer_text.h"
#include "base/thread_priority.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/readable_copy_store.h"
#include "store/settings.h"

namespace murelin::db {

namespace {

// The run's position: nullopt when no run is under way (or the stored text is no id).
std::optional<std::int64_t> run_position(Connection& db) {
  const std::string text = settings::get(settings::READABLE_COPY_FETCH_AFTER, db);
  std::int64_t position = 0;
  if (text.empty() || !parse_int(text, &position)) return std::nullopt;
  return position;
}

// Fetches the page and stores its copy; a page that cannot be fetched, gives no copy, or was
// deleted meanwhile is passed over, and one saved again meanwhile keeps the copy that saving
// made (it is newer than this fetch).
void fetch_copy(const PageAddress& page) {
  try {
    const PageContent content = fetch_page(page.url);
    if (content.readable.empty()) return;
    PooledConnection db = get_db();
    Transaction transaction(*db, /*immediate=*/true);
    save_readable_copy_if_missing(*db, page.id, content.readable);
    transaction.commit();
  } catch (const std::exception&) {
    // The page stays without a copy (a deleted page fails its foreign key here); a later run
    // tries it again.
  }
}

}  // namespace

bool start_copy_fetch() {
  // The runner only ever clears a set value, so a value found empty here is ours to set.
  if (!settings::get(settings::READABLE_COPY_FETCH_AFTER).empty()) return false;
  settings::set(settings::READABLE_COPY_FETCH_AFTER, "0");
  return true;
}

CopyFetchProgress copy_fetch_progress(Connection& db) {
  const std::optional<std::int64_t> position = run_position(db);
  if (!position) return {};
  return {true, count_pages_without_readable_copy(db, *position)};
}

CopyRunner::CopyRunner(std::size_t workers) : workers_(std::max<std::size_t>(1, workers)) {
  thread_ = std::thread([this] { work(); });
}

CopyRunner::~CopyRunner() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

bool CopyRunner::stopping() {
  MutexLock lock(mutex_);
  return stopping_;
}

bool CopyRunner::wait_for_stop(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (changed_.wait_until(mutex_, until) == std::cv_status::timeout) break;
  }
  return stopping_;
}

void CopyRunner::work() {
  lower_thread_priority();  // copies are background work: the user's requests go first
  while (!stopping()) {
    std::vector<PageAddress> batch;
    try {
      PooledConnection db = get_db();
      const std::optional<std::int64_t> position = run_position(*db);
      if (position) {
        batch = list_pages_without_readable_copy(*db, *position, COPY_BATCH);
        if (batch.empty()) settings::set(settings::READABLE_COPY_FETCH_AFTER, "");
      }
    } catch (const std::exception&) {
      // A busy or failing database: look again at the next interval.
    }
    if (batch.empty()) {
      if (wait_for_stop(COPY_POLL_INTERVAL)) return;
      continue;
    }

    std::atomic<std::size_t> next{0};
    std::atomic<bool> cut_short{false};
    std::vector<std::thread> fetchers;
    for (std::size_t i = 0; i < std::min(workers_, batch.size()); ++i) {
      fetchers.emplace_back([&] {
        lower_thread_priority();
        while (true) {
          if (stopping()) {
            cut_short = true;
            return;
          }
          const std::size_t k = next++;
          if (k >= batch.size()) return;
          fetch_copy(batch[k]);
        }
      });
    }
    for (std::thread& fetcher : fetchers) fetcher.join();
    // A stop may have left pages of the batch untried: the position stays before the batch.
    if (cut_short) return;
    try {
      settings::set(settings::READABLE_COPY_FETCH_AFTER, std::to_string(batch.back().id));
    } catch (const std::exception&) {
      // The batch is tried again; its pages that got a copy are no longer listed.
    }
  }
}

}  // namespace murelin::db
