/*
 * Reads and writes the import queue and the held histories through SQL on the caller's connection.
 * create_import_job stores a job with its entries, read_queued_import_entries hands them out in
 * batches, and end_import_entry records each outcome. Once count_unended_import_entries gives 0
 * nothing is left to work on, and finish_import_job closes the job. import_progress keeps no
 * counters but works its figures out from the entry rows. hold_history_upload, find_history_upload
 * and drop_history_upload carry a history from preview to confirmation.
 */
#include "store/import_store.h"

#include <algorithm>

namespace murelin::db {

std::optional<std::int64_t> find_unfinished_import_job(Connection& db) {
  return db.query_int("SELECT id FROM import_jobs WHERE finished IS NULL ORDER BY id LIMIT 1");
}

std::int64_t create_import_job(Connection& db, const std::string& kind, const std::vector<ImportEntryRequest>& entries,
                               const std::vector<ImportFailure>& refused, const ImportSource& source) {
  // An empty upload_id is stored as NULL, so a job without a preview has no id to be found by;
  // import_progress turns the NULL back into "".
  db.execute("INSERT INTO import_jobs (kind, file_name, tag, upload_id) VALUES (?, ?, ?, ?)", kind, source.file_name,
             source.tag, source.upload_id.empty() ? std::optional<std::string>() : std::optional<std::string>(source.upload_id));
  // Must be read before the entries are inserted, as each insert changes the last row id.
  const std::int64_t job_id = db.last_insert_rowid();
  // Refused addresses go in already failed, so they are never handed out as queued but still count
  // in the totals. Being inserted first, they also lead the failure list, which is ordered by id.
  for (const ImportFailure& failure : refused) {
    db.execute("INSERT INTO import_entries (job_id, url, state, reason) VALUES (?, ?, 'failed', ?)", job_id,
               failure.url, failure.reason);
  }
  for (const ImportEntryRequest& entry : entries) {
    // No state is given, so the column's default has to be 'queued' for read_queued_import_entries
    // to find these rows.
    db.execute(
        "INSERT INTO import_entries (job_id, url, title, note, tags, keep_on_failure) VALUES (?, ?, ?, ?, ?, ?)",
        job_id, entry.url, entry.title, entry.note, entry.tags, static_cast<std::int64_t>(entry.keep_on_failure));
  }
  return job_id;
}

std::optional<std::int64_t> find_import_job_of_upload(Connection& db, const std::string& upload_id) {
  return db.query_int("SELECT id FROM import_jobs WHERE upload_id = ? ORDER BY id DESC LIMIT 1", upload_id);
}

// Entries stay queued while being worked on, so the caller passes the last id it received to get
// past them. With 4, 5 and 9 queued and a limit of 2, after_id 0 gives 4 and 5, then after_id 5
// gives 9.
std::vector<ImportEntry> read_queued_import_entries(Connection& db, std::int64_t job_id, std::int64_t after_id,
                                                    std::int64_t limit) {
  Statement stmt = db.prepare(
      "SELECT id, job_id, url, title, note, tags, keep_on_failure FROM import_entries "
      "WHERE job_id = ? AND state = 'queued' AND id > ? ORDER BY id LIMIT ?");
  stmt.bind_all(job_id, after_id, limit);
  std::vector<ImportEntry> entries;
  while (stmt.step()) {
    // Filled by position: the SELECT's column order must match the field order of ImportEntry.
    entries.push_back({stmt.column_int(0), stmt.column_int(1), stmt.column_text(2), stmt.column_text(3),
                       stmt.column_text(4), stmt.column_text(5), stmt.column_int(6) != 0});
  }
  return entries;
}

void end_import_entry(Connection& db, std::int64_t entry_id, bool ok, const std::string& reason, bool saved) {
  // The state test in the WHERE clause makes a second call change no row, so the first outcome
  // stands. The ended time set here is what import_progress measures the pace from.
  db.execute(
      "UPDATE import_entries SET state = ?, reason = ?, saved = ?, ended = julianday('now') "
      "WHERE id = ? AND state IN ('queued', 'running')",
      std::string(ok ? "done" : "failed"), reason, static_cast<std::int64_t>(saved), entry_id);
}

std::int64_t requeue_running_import_entries(Connection& db, std::int64_t job_id) {
  // A read first: a start with nothing to requeue (the usual case) takes no write lock.
  if (!db.query_int("SELECT 1 FROM import_entries WHERE job_id = ? AND state = 'running' LIMIT 1", job_id)) return 0;
  db.execute("UPDATE import_entries SET state = 'queued' WHERE job_id = ? AND state = 'running'", job_id);
  // changes() reports on the latest write, so nothing may be written between the update and this
  // call.
  return db.changes();
}

std::int64_t count_unended_import_entries(Connection& db, std::int64_t job_id) {
  return db
      .query_int("SELECT count(*) FROM import_entries WHERE job_id = ? AND state IN ('queued', 'running')", job_id)
      .value_or(0);
}

void finish_import_job(Connection& db, std::int64_t job_id, const std::string& finished) {
  db.execute("UPDATE import_jobs SET finished = ? WHERE id = ? AND finished IS NULL", finished, job_id);
}

void hold_history_upload(Connection& db, const std::string& id, const std::string& csrf_hash, const HeldHistory& held) {
  // julianday counts in days, so 1 is 24 hours. Old rows are removed only when another history is
  // held, which is why find_history_upload tests the age itself.
  db.execute("DELETE FROM history_uploads WHERE created < julianday('now') - 1");
  db.execute("INSERT INTO history_uploads (id, csrf_hash, browser, left_out, pages, file_name) VALUES (?, ?, ?, ?, ?, ?)",
             id, csrf_hash, held.browser, held.left_out, held.pages, held.file_name);
}

std::optional<HeldHistory> find_history_upload(Connection& db, const std::string& id, const std::string& csrf_hash) {
  Statement stmt = db.prepare(
      "SELECT csrf_hash, browser, left_out, pages, file_name FROM history_uploads "
      "WHERE id = ? AND created >= julianday('now') - 1");
  stmt.bind(1, id);
  if (!stmt.step()) return std::nullopt;
  const std::string kept = stmt.column_text(0);
  // Constant time: the hash must not be guessable a byte at a time.
  unsigned char difference = kept.size() == csrf_hash.size() ? 0 : 1;
  // Differences are collected with OR instead of stopping at the first: 'a' ^ 'b' is 3, and later
  // equal bytes cannot clear it. Unequal lengths start at 1 and so fail even when the shared part
  // agrees.
  for (std::size_t i = 0; i < kept.size() && i < csrf_hash.size(); ++i) {
    difference |= static_cast<unsigned char>(kept[i] ^ csrf_hash[i]);
  }
  // A wrong hash gives the same answer as an unknown or expired id, so the caller cannot tell them
  // apart.
  if (difference != 0) return std::nullopt;
  return HeldHistory{stmt.column_text(1), stmt.column_int(2), stmt.column_text(3), stmt.column_text(4)};
}

void drop_history_upload(Connection& db, const std::string& id) {
  db.execute("DELETE FROM history_uploads WHERE id = ?", id);
}

std::optional<ImportProgress> latest_import_progress(Connection& db, std::int64_t max_failures) {
  // max(id) over an empty table yields a row holding NULL, which has to come back from query_int
  // as no value.
  const std::optional<std::int64_t> job = db.query_int("SELECT max(id) FROM import_jobs");
  if (!job) return std::nullopt;
  return import_progress(db, *job, max_failures);
}

std::optional<ImportProgress> import_progress(Connection& db, std::int64_t job_id, std::int64_t max_failures) {
  ImportProgress progress;
  {
    Statement stmt = db.prepare(
        "SELECT id, kind, finished IS NOT NULL, file_name, tag, coalesce(upload_id, '') FROM import_jobs WHERE id = ?");
    stmt.bind(1, job_id);
    if (!stmt.step()) return std::nullopt;
    progress.job_id = stmt.column_int(0);
    progress.kind = stmt.column_text(1);
    progress.finished = stmt.column_int(2) != 0;
    progress.source = {stmt.column_text(3), stmt.column_text(4), stmt.column_text(5)};
  }
  {
    // Conditions count as 0 or 1 in SQLite, and sum over no rows is NULL, hence the coalesce. With
    // 6 done, 1 failed but saved, 2 failed and 1 queued: total 10, ended 9, saved 7, failed 2,
    // kept 1.
    Statement stmt = db.prepare(
        "SELECT count(*), coalesce(sum(state IN ('done', 'failed')), 0), "
        "coalesce(sum(state = 'done' OR (state = 'failed' AND saved)), 0), coalesce(sum(state = 'failed' AND NOT saved), 0), "
        "coalesce(sum(state = 'failed' AND saved), 0) "
        "FROM import_entries WHERE job_id = ?");
    stmt.bind(1, progress.job_id);
    if (stmt.step()) {
      progress.total = stmt.column_int(0);
      progress.ended = stmt.column_int(1);
      progress.saved = stmt.column_int(2);
      progress.failed = stmt.column_int(3);
      progress.kept = stmt.column_int(4);
    }
  }
  if (!progress.finished) {
    // Over the last two minutes, or since the first entry ended when that is more recent.
    Statement pace = db.prepare(
        "SELECT count(*), (julianday('now') - min(ended)) * 86400.0 FROM import_entries "
        "WHERE job_id = ? AND ended >= julianday('now') - 120.0 / 86400.0");
    pace.bind(1, progress.job_id);
    if (pace.step() && pace.column_int(0) > 0) {
      // The floor of 10 seconds steadies the first figures: one entry ended a second ago gives 6 a
      // minute, not 60. Later, 30 entries over 90 seconds give 20.
      const double seconds = std::max(pace.column_double(1), 10.0);
      progress.per_minute = static_cast<double>(pace.column_int(0)) * 60.0 / seconds;
    }
  }
  // max_failures shortens only this list. The counts above cover all entries, so failed + kept can
  // exceed its length.
  Statement stmt =
      db.prepare("SELECT url, reason, saved FROM import_entries WHERE job_id = ? AND state = 'failed' ORDER BY id LIMIT ?");
  stmt.bind_all(progress.job_id, max_failures);
  while (stmt.step()) progress.failures.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_int(2) != 0});
  return progress;
}

}  // namespace murelin::db
