#include "library/import_runner.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_priority.h"
#include "library/index.h"
#include "semantic/embed_retries.h"
#include "semantic/page_embeddings.h"
#include "store/address_guard.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/page_store.h"
#include "store/savepoint.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "store/time_text.h"
#include "store/url_parts.h"

namespace murelin::db {

// What a fetch thread made of one entry. Exactly one of page and hand is used: page when the
// fetch succeeded, hand (the by-hand save's URL, title and text) when it failed and the entry is
// kept on failure with a savable URL.
struct ImportRunner::Outcome {
  ImportEntry entry;
  std::string url;     // canonical, when the fetch succeeded
  std::string reason;  // the fetch's failure; empty when it succeeded
  std::optional<PageContent> page;
  struct ByHand {
    std::string url, title, body;
  };
  std::optional<ByHand> hand;
  std::optional<embeddings::PageEmbeddings> vectors;  // of the page or of the by-hand text
  // Why the vectors could not be made or written while the model was loaded: the page is
  // tried again later (embed_retries.h). Empty otherwise.
  std::string embed_failure;
  std::optional<std::int64_t> page_id;  // once saved
};

namespace {

// The wake-up shared by the fetch threads and notify(); stopping is part of it so that a thread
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

// Entries read from the database at a time.
constexpr std::int64_t READ_BATCH = 32;
// Pauses before a refused store is tried again (doubling up to the longest).
constexpr std::chrono::milliseconds STORE_RETRY{100};
constexpr std::chrono::milliseconds STORE_RETRY_MAX{2000};

// The site an entry's fetches count against: the host of its canonical URL; "" when it has none
// (its fetch fails before any request).
std::string host_of(const std::string& url) {
  try {
    return split_host_port(split_url(clean_url(url)).netloc).host;
  } catch (const std::exception&) {
    return "";
  }
}

bool is_web_url(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// The embeddings of a page's text when semantic search is on; none when it is off or they
// cannot be made (the page is found by full-text search, and gets them at the next reindex).
// One fetch thread embeds at a time (embed_mutex): the model is the heaviest work of an import,
// and the searches that embed their queries share it.
// A failure while the model was loaded is the page's own: its text goes to *failure.
std::optional<embeddings::PageEmbeddings> vectors_of(const std::string& title, const std::string& body,
                                                     Mutex& embed_mutex, std::string* failure) {
  bool model_was_loaded = false;
  try {
    if (!settings::is_on(settings::SEMANTIC_SEARCH)) return std::nullopt;
    MutexLock lock(embed_mutex);
    model_was_loaded = embeddings::model_loaded();
    return embeddings::embed_page(title, body);
  } catch (const std::exception& e) {
    if (model_was_loaded) *failure = *e.what() ? e.what() : "failed";
    return std::nullopt;
  }
}

// Fetches the entry and makes its embeddings; never throws for the entry's own failures.
ImportRunner::Outcome fetch_entry(ImportEntry entry, Mutex& embed_mutex) {
  ImportRunner::Outcome outcome;
  outcome.entry = std::move(entry);
  const ImportEntry& e = outcome.entry;
  try {
    outcome.url = clean_url(e.url);
    outcome.page = fetch_page(outcome.url);
    // A page without a title of its own (the fetcher then gives its URL) keeps the one the
    // file knew it by.
    if (!e.title.empty() && (outcome.page->title.empty() || outcome.page->title == outcome.url)) {
      outcome.page->title = e.title;
    }
  } catch (const BlockedAddressError& refused) {
    // A name of this machine or its network: nothing of it is stored, not even by hand, so that
    // it never turns up in searches or in the site list shared with friends.
    outcome.reason = refused.what();
    outcome.page.reset();
    return outcome;
  } catch (const std::exception& failure) {
    outcome.reason = failure.what();
    if (outcome.reason.empty()) outcome.reason = "failed";
    outcome.page.reset();
  }
  if (e.keep_on_failure) {
    // A bookmark that cannot be stored as fetched is saved as a manual entry: its title (the
    // URL when it has none), its note as the text too. Not when its URL cannot be saved at all
    // (no canonical form, or not a web address).
    const std::string& url = outcome.url;
    if (is_web_url(url) && !names_local_host(url)) {
      ImportRunner::Outcome::ByHand hand{url, e.title.empty() ? url : e.title, ""};
      hand.body = e.note.empty() ? hand.title : e.note;
      outcome.hand = std::move(hand);
    }
  }
  if (outcome.page) {
    outcome.vectors = vectors_of(outcome.page->title, outcome.page->body, embed_mutex, &outcome.embed_failure);
  } else if (outcome.hand) {
    outcome.vectors = vectors_of(outcome.hand->title, outcome.hand->body, embed_mutex, &outcome.embed_failure);
  }
  return outcome;
}

// The page's current tags with those of tag_text added (tag text).
std::string merged_tags(std::int64_t page_id, const std::string& tag_text, Connection& db) {
  std::string merged = tag_text;
  for (const std::string& tag : handlers::_get_page_tags(page_id, db)) merged += "," + tag;
  return merged;
}

// Writes one outcome inside the batch's transaction: what the entry stores under a savepoint of
// its own (so that its failure undoes only its writes), then its end. Throws only when the
// transaction itself is lost.
void write_outcome(ImportRunner::Outcome& outcome, Connection& db) {
  std::string reason = outcome.reason;
  bool saved = false;
  std::optional<std::int64_t> page_id;
  auto write = [&](auto&& body) {
    try {
      Savepoint savepoint(db);
      body();
      savepoint.release();
      return true;
    } catch (const std::exception& failure) {
      if (!db.in_transaction()) throw;
      if (reason.empty()) reason = *failure.what() ? failure.what() : "failed";
      return false;
    }
  };
  if (outcome.page) {
    saved = write([&] {
      page_id = write_fetched_page(db, outcome.url, *outcome.page, outcome.entry.note);
      if (!outcome.entry.tags.empty()) {
        handlers::_set_page_tags(*page_id, merged_tags(*page_id, outcome.entry.tags, db), db);
      }
    });
  }
  if (!saved && outcome.hand) {
    // The vectors made were of the fetched text when there was one; a page kept by hand after
    // all gets its own at the next reindex.
    if (outcome.page) {
      outcome.vectors.reset();
      outcome.embed_failure.clear();
    }
    const ImportRunner::Outcome::ByHand& hand = *outcome.hand;
    saved = write([&] {
      page_id = save_manual_page(db, hand.url, hand.title, hand.body, outcome.entry.note, local_timestamp(), "");
      if (!outcome.entry.tags.empty()) handlers::_set_page_tags(*page_id, outcome.entry.tags, db);
    });
  }
  if (saved && outcome.vectors) {
    // The page stays saved without them when they cannot be written; it gets them at the
    // next reindex.
    const std::string kept_reason = reason;
    if (!write([&] { embeddings::write_page_embeddings(*page_id, *outcome.vectors, db); })) {
      outcome.vectors.reset();
      outcome.embed_failure = reason != kept_reason ? reason : "the vectors could not be written";
      reason = kept_reason;
    }
  } else {
    outcome.vectors.reset();
  }
  if (saved) outcome.page_id = page_id;
  end_import_entry(db, outcome.entry.id, reason.empty(), reason, saved);
}

// The unfinished job, when none of its entries is left to end.
std::optional<std::int64_t> job_with_all_ended(Connection& db) {
  const std::optional<std::int64_t> job = find_unfinished_import_job(db);
  if (job && count_unended_import_entries(db, *job) == 0) return job;
  return std::nullopt;
}

// Stores a batch of outcomes in one transaction, ending the job when nothing of it is left
// queued. Throws (having written nothing) when the database refuses the transaction.
void store_batch(std::vector<ImportRunner::Outcome>& batch) {
  PooledConnection db = get_db();
  {
    Transaction transaction(*db, /*immediate=*/true);
    for (ImportRunner::Outcome& outcome : batch) write_outcome(outcome, *db);
    if (const std::optional<std::int64_t> job = job_with_all_ended(*db)) finish_import_job(*db, *job, local_timestamp());
    transaction.commit();
  }
  for (const ImportRunner::Outcome& outcome : batch) {
    if (outcome.page_id && !outcome.embed_failure.empty()) {
      embeddings::page_embed_retries().failed(*outcome.page_id, outcome.embed_failure);
    }
    if (!outcome.vectors) continue;
    try {
      embeddings::index_page_embeddings(*outcome.vectors);
    } catch (const std::exception&) {
      // The rows are stored; the next index rebuild takes them in.
    }
  }
}

}  // namespace

ImportRunner::ImportRunner(std::size_t workers) {
  {
    PooledConnection db = get_db();
    if (const std::optional<std::int64_t> job = find_unfinished_import_job(*db)) {
      requeue_running_import_entries(*db, *job);
    }
  }
  storer_ = std::thread([this] { store_work(); });
  for (std::size_t i = 0; i < workers; ++i) fetchers_.emplace_back([this] { fetch_work(); });
}

ImportRunner::~ImportRunner() {
  Wakeup& w = wakeup();
  {
    MutexLock lock(w.mutex);
    ++w.stopping;
  }
  w.changed.notify_all();
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : fetchers_) thread.join();
  {
    MutexLock lock(mutex_);
    store_stopping_ = true;
  }
  changed_.notify_all();
  storer_.join();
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

void ImportRunner::read_more() {
  PooledConnection db = get_db();
  if (unread_.empty()) {
    const std::optional<std::int64_t> job = find_unfinished_import_job(*db);
    if (!job) return;
    if (*job != job_) {
      job_ = *job;
      read_after_ = 0;
      read_all_ = false;
    }
  }
  const std::vector<ImportEntry> entries = read_queued_import_entries(*db, job_, read_after_, READ_BATCH);
  read_all_ = static_cast<std::int64_t>(entries.size()) < READ_BATCH;
  for (const ImportEntry& entry : entries) {
    read_after_ = entry.id;
    unread_.push_back({entry, host_of(entry.url)});
  }
}

std::optional<ImportRunner::Unread> ImportRunner::take_entry() {
  using Clock = std::chrono::steady_clock;
  MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && pending_.size() + in_hand_ >= MAX_PENDING_OUTCOMES) changed_.wait(mutex_);
    if (stopping_) return std::nullopt;
    if (unread_.empty() || (!read_all_ && unread_.size() < READ_AHEAD)) read_more();
    if (unread_.empty()) {
      // Nothing left to fetch: the store thread ends the job once the outcomes are stored (or
      // at once when the job has no queued entry at all).
      changed_.notify_all();
      return std::nullopt;
    }
    // The first entry whose site is ready; else wait for the earliest turn or a fetch's end.
    const Clock::time_point now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (auto it = unread_.begin(); it != unread_.end(); ++it) {
      HostTurns* turns = nullptr;
      if (!it->host.empty()) {
        turns = &hosts_[it->host];
        if (turns->in_flight >= MAX_REQUESTS_PER_HOST) continue;
        const Clock::time_point ready = turns->last_start + HOST_SPACING;
        if (turns->last_start != Clock::time_point{} && ready > now) {
          earliest = std::min(earliest, ready);
          continue;
        }
        ++turns->in_flight;
        turns->last_start = now;
      }
      Unread taken = std::move(*it);
      unread_.erase(it);
      ++in_hand_;
      return taken;
    }
    if (earliest == Clock::time_point::max()) {
      changed_.wait_for(mutex_, HOST_SPACING);
    } else {
      changed_.wait_until(mutex_, earliest);
    }
  }
}

void ImportRunner::hand_over(Outcome outcome, const std::string& host) {
  {
    MutexLock lock(mutex_);
    pending_.push_back(std::move(outcome));
    --in_hand_;
    if (!host.empty()) {
      auto found = hosts_.find(host);
      if (found != hosts_.end() && found->second.in_flight > 0) --found->second.in_flight;
      // Sites whose spacing has passed with nothing in flight need no memory.
      if (hosts_.size() > 4 * READ_AHEAD) {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(hosts_, [&](const auto& item) {
          return item.second.in_flight == 0 && item.second.last_start + HOST_SPACING <= now;
        });
      }
    }
  }
  changed_.notify_all();
}

void ImportRunner::fetch_work() {
  using namespace std::chrono_literals;
  lower_thread_priority();  // imports are background work: the user's requests go first
  Wakeup& w = wakeup();
  while (true) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(w.mutex);
      if (w.stopping > 0) return;
      seen = w.generation;
    }
    std::optional<Unread> entry;
    try {
      entry = take_entry();
    } catch (const std::exception&) {
      // A busy or failing database: try again after a short pause.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (entry) {
      hand_over(fetch_entry(std::move(entry->entry), embed_mutex_), entry->host);
      continue;
    }
    MutexLock lock(w.mutex);
    if (w.stopping == 0 && w.generation == seen) w.changed.wait_for(w.mutex, 500ms);
  }
}

void ImportRunner::store_work() {
  using Clock = std::chrono::steady_clock;
  lower_thread_priority();  // imports are background work: the user's requests go first
  Clock::time_point last_store = Clock::now() - STORE_INTERVAL;
  std::chrono::milliseconds retry = STORE_RETRY;
  std::vector<Outcome> batch;  // taken from pending_, not yet stored
  while (true) {
    bool last_round = false;
    {
      MutexLock lock(mutex_);
      // Waits for outcomes (looking every interval, without any, whether a job has nothing
      // left), and then until the interval since the last store has passed, so that the
      // entries of a steady run are stored a batch at a time. A stop cuts the waits short.
      if (!store_stopping_ && batch.empty() && pending_.empty()) changed_.wait_for(mutex_, STORE_INTERVAL);
      const Clock::time_point due = last_store + STORE_INTERVAL;
      while (!store_stopping_ && !(batch.empty() && pending_.empty()) && Clock::now() < due) {
        changed_.wait_until(mutex_, due);
      }
      last_round = store_stopping_;
      std::move(pending_.begin(), pending_.end(), std::back_inserter(batch));
      pending_.clear();
    }
    try {
      if (!batch.empty()) {
        store_batch(batch);
        last_store = Clock::now();
      } else {
        // A job whose every entry ended already (or had none to fetch) ends here.
        PooledConnection db = get_db();
        // A read first, so that the usual case (nothing to end) takes no write lock.
        if (job_with_all_ended(*db)) {
          Transaction transaction(*db, /*immediate=*/true);
          if (const std::optional<std::int64_t> job = job_with_all_ended(*db)) finish_import_job(*db, *job, local_timestamp());
          transaction.commit();
        }
      }
      batch.clear();
      retry = STORE_RETRY;
      changed_.notify_all();  // room for the fetch threads
    } catch (const std::exception&) {
      // A busy or failing database: the outcomes stay in hand and are stored later, without
      // fetching again. At a stop they are given up: their entries are still queued.
      if (last_round) return;
      std::this_thread::sleep_for(retry);
      retry = std::min(retry * 2, STORE_RETRY_MAX);
      continue;
    }
    if (last_round) return;
  }
}

}  // namespace murelin::db
