#include "library/import_runner.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "library/index.h"
#include "semantic/embeddings.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/import_store.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "store/time_text.h"

namespace murelin::db {

namespace {

// The wake-up shared by the workers and notify(); stopping is part of it so that a worker
// waiting for work sees it at once. Counted: a stop ends every runner's wait (one runner at a
// time is the rule, so a stop is never meant for another).
struct Wakeup {
  Mutex mutex;
  CondVar changed;
  std::uint64_t generation GUARDED_BY(mutex) = 0;  // bumped by notify()
  int stopping GUARDED_BY(mutex) = 0;              // runners being destroyed
};

Wakeup& wakeup() {
  static Wakeup instance;
  return instance;
}

// Tries of a store that the database refused as busy.
constexpr int STORE_ATTEMPTS = 3;

bool is_web_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// Saves a bookmark whose fetch failed as a manual entry: its title (the URL when it has none),
// its note as the text too, its tags. Returns false when its URL cannot be saved at all.
bool save_by_hand(const ImportEntry& entry) {
  std::string url;
  try {
    url = clean_url(entry.url);
  } catch (const std::exception&) {
    return false;
  }
  if (!is_web_url(url)) return false;
  const std::string title = entry.title.empty() ? url : entry.title;
  const std::string body = entry.note.empty() ? title : entry.note;
  PooledConnection db = get_db();
  std::int64_t page_id = 0;
  {
    Transaction transaction(*db, /*immediate=*/true);
    page_id = save_manual_page(*db, url, title, body, entry.note, local_timestamp(), "");
    if (!entry.tags.empty()) handlers::_set_page_tags(page_id, entry.tags, *db);
    transaction.commit();
  }
  if (settings::is_on(settings::SEMANTIC_SEARCH)) {
    try {
      embeddings::store_embeddings(page_id, title, body, *db);
    } catch (const std::exception&) {
      // The page stays saved; it gets its vectors at the next reindex.
      if (db->in_transaction()) db->rollback();
    }
  }
  return true;
}

// The page's current tags with those of tag_text added (tag text).
std::string merged_tags(std::int64_t page_id, const std::string& tag_text, Connection& db) {
  std::string merged = tag_text;
  for (const std::string& tag : handlers::_get_page_tags(page_id, db)) merged += "," + tag;
  return merged;
}

// Fetches the entry (in parallel with the other workers), then stores it holding store_mutex:
// the workers' writes go one at a time, and a write refused because the database is busy is
// tried again without fetching the page again.
void run_entry(const ImportEntry& entry, Mutex& store_mutex) {
  std::string reason;
  std::string url;
  try {
    url = clean_url(entry.url);
    const PageContent page = fetch_page(url);
    for (int attempt = 1;; ++attempt) {
      try {
        MutexLock store(store_mutex);
        store_fetched_page(url, page, entry.note);
        break;
      } catch (const SqliteError& failure) {
        const bool busy = (failure.code() & 0xFF) == SQLITE_BUSY || (failure.code() & 0xFF) == SQLITE_LOCKED;
        if (!busy || attempt == STORE_ATTEMPTS) throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
  } catch (const std::exception& failure) {
    reason = failure.what();
    if (reason.empty()) reason = "failed";
  }
  bool saved = reason.empty();
  if (saved && !entry.tags.empty()) {
    MutexLock store(store_mutex);
    PooledConnection db = get_db();
    Transaction transaction(*db, /*immediate=*/true);
    if (auto page_id = find_page_id_by_url(*db, url)) {
      handlers::_set_page_tags(*page_id, merged_tags(*page_id, entry.tags, *db), *db);
    }
    transaction.commit();
  }
  if (!saved && entry.keep_on_failure) {
    MutexLock store(store_mutex);
    saved = save_by_hand(entry);
  }
  PooledConnection db = get_db();
  end_import_entry(*db, entry.id, reason.empty(), reason, saved);
}

}  // namespace

ImportRunner::ImportRunner(std::size_t workers) {
  {
    PooledConnection db = get_db();
    if (const std::optional<std::int64_t> job = find_unfinished_import_job(*db)) {
      requeue_running_import_entries(*db, *job);
    }
  }
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

ImportRunner::~ImportRunner() {
  Wakeup& w = wakeup();
  {
    MutexLock lock(w.mutex);
    ++w.stopping;
  }
  w.changed.notify_all();
  for (std::thread& thread : threads_) thread.join();
  MutexLock lock(w.mutex);
  --w.stopping;
}

void ImportRunner::notify() {
  Wakeup& w = wakeup();
  {
    MutexLock lock(w.mutex);
    ++w.generation;
  }
  w.changed.notify_all();
}

void ImportRunner::work() {
  using namespace std::chrono_literals;
  // Imports are background work: on a busy machine the threads that answer the user go first.
  // (Linux gives each thread a nice value of its own; a failure leaves the default.)
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
  Wakeup& w = wakeup();
  while (true) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(w.mutex);
      if (w.stopping > 0) return;
      seen = w.generation;
    }
    std::optional<ImportEntry> entry;
    try {
      MutexLock claim(claim_mutex_);
      PooledConnection db = get_db();
      if (const std::optional<std::int64_t> job = find_unfinished_import_job(*db)) {
        Transaction transaction(*db, /*immediate=*/true);
        entry = claim_import_entry(*db, *job);
        if (!entry && count_running_import_entries(*db, *job) == 0) finish_import_job(*db, *job, local_timestamp());
        transaction.commit();
      }
    } catch (const std::exception&) {
      // A busy or failing database: try again after a short pause.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (entry) {
      try {
        run_entry(*entry, store_mutex_);
      } catch (const std::exception&) {
        // Storing the outcome failed; the entry stays running and is redone after a restart.
      }
      continue;
    }
    MutexLock lock(w.mutex);
    if (w.stopping == 0 && w.generation == seen) w.changed.wait_for(w.mutex, 500ms);
  }
}

}  // namespace murelin::db
