// The import queue: background import jobs and their entries, kept in the database so that a
// job cut short by a kill or restart goes on where it stopped.
//
// An entry moves from queued to done or failed, once; the outcome is written in the same
// transaction as what the entry stored, so an entry that is not ended has stored nothing of its
// own yet and is simply worked on again after a stop. ('running' is the mark of an entry taken
// by an earlier version of the runner; requeue_running_import_entries turns it back into
// queued.) A job has ended when its finished time is set; at most one job is unfinished at a
// time (the caller checks with find_unfinished_import_job inside the transaction that creates
// one).
//
// Every function works on the caller's connection without committing it (the caller commits),
// and passes SqliteError on. No state of its own; a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

// What an entry asks for. A kept entry (from a bookmark file) is saved by hand when its fetch
// fails; tags is tag text (comma-separated).
struct ImportEntryRequest {
  std::string url, title, note, tags;
  bool keep_on_failure = false;
};

struct ImportEntry {
  std::int64_t id = 0;
  std::int64_t job_id = 0;
  std::string url, title, note, tags;
  bool keep_on_failure = false;
};

struct ImportFailure {
  std::string url, reason;
  bool kept = false;  // a bookmark saved by its title after all
};

// What a job is named by on the status page.
struct ImportSource {
  std::string file_name;  // as the browser sent it; "" when unknown
  std::string tag;        // the tag every page gets; "" for none
  std::string upload_id;  // the history preview confirmed; "" for other files
};

struct ImportProgress {
  std::int64_t job_id = 0;
  std::string kind;      // "json", "bookmarks" or "history"
  ImportSource source;
  std::int64_t total = 0;
  std::int64_t ended = 0;  // done or failed
  // saved + failed = ended: a bookmark kept by hand after a failed fetch counts as saved only.
  std::int64_t failed = 0;  // failed, nothing saved
  std::int64_t saved = 0;   // done (fetched and stored), or kept by hand after a failed fetch
  std::int64_t kept = 0;    // of those saved, the ones kept by hand
  bool finished = false;
  // The pace of a running job: entries ended per minute over the last minutes (0 when none
  // ended lately).
  double per_minute = 0;
  std::vector<ImportFailure> failures;  // failed fetches (kept or not), in entry order, at most the limit asked for
};

// The id of the job that has not ended, if any.
std::optional<std::int64_t> find_unfinished_import_job(Connection& db);
// Creates a job of kind with its entries, all queued, in order. Returns the job's id.
std::int64_t create_import_job(Connection& db, const std::string& kind, const std::vector<ImportEntryRequest>& entries,
                               const std::vector<ImportFailure>& refused = {}, const ImportSource& source = {});
// The job confirmed from the history preview upload_id, if any.
std::optional<std::int64_t> find_import_job_of_upload(Connection& db, const std::string& upload_id);
// Up to limit queued entries of job_id with ids above after_id, in id order. Reads only: the
// entries stay queued until end_import_entry.
std::vector<ImportEntry> read_queued_import_entries(Connection& db, std::int64_t job_id, std::int64_t after_id,
                                                    std::int64_t limit);
// Ends an entry that has not ended yet: done, or failed with reason; saved tells whether a page
// was stored. An entry already ended is left as it is.
void end_import_entry(Connection& db, std::int64_t entry_id, bool ok, const std::string& reason, bool saved);
// Queues again the entries of job_id left running by a stop. Returns how many. Takes no write
// lock when there is none.
std::int64_t requeue_running_import_entries(Connection& db, std::int64_t job_id);
// Entries of job_id not ended yet (queued, or running from an earlier version).
std::int64_t count_unended_import_entries(Connection& db, std::int64_t job_id);
// Sets the job's finished time (once; later calls change nothing).
void finish_import_job(Connection& db, std::int64_t job_id, const std::string& finished);
// A browser history held between its preview and the user's confirmation.
struct HeldHistory {
  std::string browser;
  std::int64_t left_out = 0;
  std::string pages;  // the text form of store/history_pages.h
  std::string file_name;  // as the browser sent it
};
// Keeps a history under id (random, made by the caller), bound to csrf_hash; drops held
// histories older than a day.
void hold_history_upload(Connection& db, const std::string& id, const std::string& csrf_hash, const HeldHistory& held);
// The history held under id when csrf_hash matches (compared in constant time), else nullopt.
std::optional<HeldHistory> find_history_upload(Connection& db, const std::string& id, const std::string& csrf_hash);
void drop_history_upload(Connection& db, const std::string& id);

// The progress of the newest job, nullopt when no job was ever created.
std::optional<ImportProgress> latest_import_progress(Connection& db, std::int64_t max_failures);
// The progress of job_id, nullopt when there is no such job.
std::optional<ImportProgress> import_progress(Connection& db, std::int64_t job_id, std::int64_t max_failures);

}  // namespace murelin::db
