// The background importer: works through the import queue of the database (store/import_store.h)
// on threads of its own, so that the HTTP thread never fetches for a file import.
//
// IMPORT_WORKERS fetch threads take the queued entries of the unfinished job one at a time, in
// id order (the runner reads them from the database a few at a time and hands each out once),
// except that an entry whose site is not ready waits while later ones of other sites go first:
// the import is polite to each site (host of the canonical URL), with at most
// MAX_REQUESTS_PER_HOST of its entries being fetched at once and at least HOST_SPACING between
// the starts of two of them, whatever the number of threads (redirects a fetch follows are
// part of its entry's turn). Up to READ_AHEAD entries are read ahead for that. Each entry is
// fetched as index_url does (canonical form, the private-network guard), with its
// embeddings made there too when semantic search is on (one thread at a time, as the model is
// the heaviest part). One store thread writes what they
// fetched: every pending outcome in one transaction, at most about every STORE_INTERVAL, so
// that the searches reading beside an import see a few commits a second rather than several
// per entry (each commit of another connection costs a reader its page cache). In that
// transaction each entry stores its page, links, tags and chunks as index_url does, or, when it
// failed and comes from a bookmark file with an http(s) URL, is saved by hand with its title,
// note and tags, so a bookmark survives its site (never one refused by the private-network
// guard: a name of this machine or its network is not stored from any import); and it is marked done or failed with the
// failure's text. One entry's failure to store is its own (a savepoint per entry). When no
// entry of the job is left queued, the same transaction marks the job ended. The vectors of the
// stored chunks join the vector index after the commit.
//
// Crash contract: an entry is ended in the same transaction as everything it stores, so after a
// kill or restart every entry not ended is still queued and is done again, and an ended one is
// never fetched again. Entries fetched but not yet committed when the program was killed are
// among those fetched again (like an entry in hand at the stop). Construction also queues again
// entries that an earlier version of the runner left marked running.
//
// The threads pick up jobs created later (notify wakes them; they look again every half second
// anyway). Destruction stops them: each fetch thread finishes the entry in hand (a fetch is
// bounded by the fetcher's time limits), then the store thread writes every outcome still
// pending, and all are joined. A store refused by the database is tried again, without
// fetching again, until it succeeds or the runner stops. One runner per database at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "store/import_store.h"

namespace murelin::db {

inline constexpr std::size_t IMPORT_WORKERS = 4;
// The longest a fetched entry waits for the store thread while more keep coming (the progress
// page moves at least this often), and the most outcomes held in memory for it.
inline constexpr std::chrono::milliseconds STORE_INTERVAL{500};
inline constexpr std::size_t MAX_PENDING_OUTCOMES = 200;
inline constexpr std::size_t MAX_REQUESTS_PER_HOST = 2;
inline constexpr std::chrono::milliseconds HOST_SPACING{1000};
inline constexpr std::size_t READ_AHEAD = 512;

class ImportRunner {
 public:
  explicit ImportRunner(std::size_t workers = IMPORT_WORKERS);
  ~ImportRunner();
  ImportRunner(const ImportRunner&) = delete;
  ImportRunner& operator=(const ImportRunner&) = delete;

  // Wakes the workers of every runner of the process to look for a new job (callable from
  // any thread, also when no runner exists).
  static void notify();

  struct Outcome;  // one fetched entry, waiting to be stored (defined in the source)

 private:
  // An entry read, with the site its turn is counted against ("" for none).
  struct Unread {
    ImportEntry entry;
    std::string host;
  };
  struct HostTurns {
    std::size_t in_flight = 0;
    std::chrono::steady_clock::time_point last_start{};
  };

  void fetch_work();
  void store_work();
  // The next entry whose site is ready, reading more from the database as needed; nullopt when
  // the unfinished job has none left (or there is none). Waits while the store thread is
  // MAX_PENDING_OUTCOMES behind, and while every entry in memory waits for its site. The
  // entry's site counts it as in flight until hand_over.
  std::optional<Unread> take_entry();
  // Reads the next entries of the unfinished job (looking for a new job when none is in memory).
  void read_more() REQUIRES(mutex_);
  void hand_over(Outcome outcome, const std::string& host);

  Mutex embed_mutex_;  // one fetch thread embeds at a time
  Mutex mutex_;
  CondVar changed_;  // an outcome was handed over, outcomes were stored, or the runner stops
  bool stopping_ GUARDED_BY(mutex_) = false;       // fetch threads end
  bool store_stopping_ GUARDED_BY(mutex_) = false;  // the store thread writes what is left and ends
  std::int64_t job_ GUARDED_BY(mutex_) = 0;        // the job whose entries were read
  std::int64_t read_after_ GUARDED_BY(mutex_) = 0;  // the largest entry id read of it
  bool read_all_ GUARDED_BY(mutex_) = false;        // no queued entry of the job is left unread
  std::deque<Unread> unread_ GUARDED_BY(mutex_);    // read, not yet taken by a fetch thread
  std::map<std::string, HostTurns> hosts_ GUARDED_BY(mutex_);  // sites with a recent or running fetch
  std::size_t in_hand_ GUARDED_BY(mutex_) = 0;         // taken, being fetched
  std::vector<Outcome> pending_ GUARDED_BY(mutex_);    // fetched, waiting for the store thread
  std::vector<std::thread> fetchers_;
  std::thread storer_;
};

}  // namespace murelin::db
