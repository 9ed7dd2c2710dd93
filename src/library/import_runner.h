// The background importer: works through the import queue of the database (store/import_store.h)
// on threads of its own, so that the HTTP thread never fetches for a file import.
//
// IMPORT_WORKERS threads each claim one queued entry at a time (claims are serialised by the
// runner's lock, so no entry is taken twice), save it as index_url does (canonical form, the
// private-network guard and the fetch in parallel, then storage and embeddings one worker at
// a time) and mark it done or failed with the failure's text. A failed entry from a bookmark file that has an http(s) URL is saved by hand
// with its title, note and tags, so a bookmark survives its site. When no entry of a job is
// queued or running any more, the job is marked ended.
//
// Construction first queues again the entries that a stop left running (each is then redone
// exactly once) and starts the threads; they also pick up jobs created later (notify wakes
// them; they look again every half second anyway). Destruction stops the threads: each
// finishes the entry in hand (a fetch is bounded by the fetcher's time limits) and is joined.
// One runner per database at a time.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace murelin::db {

inline constexpr std::size_t IMPORT_WORKERS = 4;

class ImportRunner {
 public:
  explicit ImportRunner(std::size_t workers = IMPORT_WORKERS);
  ~ImportRunner();
  ImportRunner(const ImportRunner&) = delete;
  ImportRunner& operator=(const ImportRunner&) = delete;

  // Wakes the workers of every runner of the process to look for a new job (callable from
  // any thread, also when no runner exists).
  static void notify();

 private:
  void work();

  Mutex claim_mutex_;  // serialises claiming entries and ending jobs
  Mutex store_mutex_;  // serialises the workers' writes of pages and tags
  std::vector<std::thread> threads_;
};

}  // namespace murelin::db
