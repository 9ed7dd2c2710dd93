/*
 * Reads and changes subscriptions, the remote entries fetched for them, and the list of peers that
 * refused searches. Subscription reads share one column list and one row reader, and differ only
 * in the clause added after it. A refusal is kept as a row in search_refusals, so its absence
 * means that searching is allowed. Changes that take several statements are atomic only inside a
 * transaction opened by the caller.
 */
#include "store/subscription_store.h"

namespace murelin::db {

namespace {

// read_subscriptions reads these columns by position, so a change in their order or number must be
// made there as well.
constexpr std::string_view SUBSCRIPTION_COLUMNS = "SELECT id, dest_hash, name, auto_sync, last_sync FROM subscriptions";

// Expects parameters to be bound already and runs the statement to its end. A NULL last_sync
// becomes "", which stands for never synchronised.
std::vector<Subscription> read_subscriptions(Statement& stmt) {
  std::vector<Subscription> rows;
  while (stmt.step()) {
    rows.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int(3) != 0,
                    stmt.column_text(4)});
  }
  return rows;
}

// rest is appended directly, so it must begin with a space. The statement is prepared afresh on
// each call and belongs to the caller, who binds any parameters in it.
Statement prepare_subscriptions(Connection& db, std::string_view rest) {
  return db.prepare(std::string(SUBSCRIPTION_COLUMNS) + std::string(rest));
}

}  // namespace

std::vector<Subscription> list_subscriptions(Connection& db) {
  Statement stmt = prepare_subscriptions(db, " ORDER BY id DESC");
  return read_subscriptions(stmt);
}

// No order is requested, so callers must not depend on one.
std::vector<Subscription> list_auto_sync_subscriptions(Connection& db) {
  Statement stmt = prepare_subscriptions(db, " WHERE auto_sync = 1");
  return read_subscriptions(stmt);
}

std::vector<Subscription> list_searchable_subscriptions(Connection& db) {
  // NOT IN is true for no row once its subquery yields a NULL, so search_refusals must hold only
  // real ids.
  Statement stmt = prepare_subscriptions(
      db, " WHERE id NOT IN (SELECT subscription_id FROM search_refusals) ORDER BY id DESC");
  return read_subscriptions(stmt);
}

void set_search_allowed(Connection& db, std::int64_t subscription_id, bool allowed) {
  if (allowed) {
    db.execute("DELETE FROM search_refusals WHERE subscription_id = ?", subscription_id);
  } else {
    // Selecting the id from subscriptions yields no row for an unknown id, so no refusal is stored
    // without its subscription. OR IGNORE passes over a row that a uniqueness constraint would
    // reject.
    db.execute(
        "INSERT OR IGNORE INTO search_refusals (subscription_id) SELECT id FROM subscriptions WHERE id = ?",
        subscription_id);
  }
}

std::optional<Subscription> find_subscription(Connection& db, std::int64_t subscription_id) {
  Statement stmt = prepare_subscriptions(db, " WHERE id = ?");
  stmt.bind(1, subscription_id);
  std::vector<Subscription> rows = read_subscriptions(stmt);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

std::int64_t count_subscriptions(Connection& db) {
  // COUNT(*) gives a row even for an empty table; value_or only unwraps the optional.
  return db.query_int("SELECT COUNT(*) FROM subscriptions").value_or(0);
}

// On a known dest_hash only the name changes; the id, auto_sync and last_sync stay, so stored
// entries remain attached.
void save_subscription(Connection& db, const std::string& dest_hash, const std::string& name) {
  db.execute(
      "INSERT INTO subscriptions (dest_hash, name) VALUES (?, ?) "
      "ON CONFLICT(dest_hash) DO UPDATE SET name = excluded.name",
      dest_hash, name);
}

void toggle_auto_sync(Connection& db, std::int64_t subscription_id) {
  // Flips the flag in one statement without reading it first: 1 - 0 = 1 and 1 - 1 = 0. This relies
  // on the column holding only 0 or 1.
  db.execute("UPDATE subscriptions SET auto_sync = 1 - auto_sync WHERE id = ?", subscription_id);
}

// Rows that refer to the subscription go first, so no step leaves entries or a refusal pointing at
// a missing subscription.
void delete_subscription(Connection& db, std::int64_t subscription_id) {
  db.execute("DELETE FROM remote_pages WHERE subscription_id = ?", subscription_id);
  db.execute("DELETE FROM search_refusals WHERE subscription_id = ?", subscription_id);
  db.execute("DELETE FROM subscriptions WHERE id = ?", subscription_id);
}

// The peer's name replaces the stored one, including a name set earlier through save_subscription.
void save_subscription_sync(Connection& db, std::int64_t subscription_id, const std::string& synced_at,
                            const std::string& remote_name) {
  db.execute("UPDATE subscriptions SET last_sync = ?, name = ? WHERE id = ?", synced_at, remote_name, subscription_id);
}

// Without an ORDER BY, which entries fall within the limit is up to SQLite. A negative limit means
// no limit.
std::vector<RemoteEntry> list_remote_entries(Connection& db, std::int64_t subscription_id, std::int64_t limit) {
  Statement stmt = db.prepare("SELECT url, title, note, tags FROM remote_pages WHERE subscription_id = ? LIMIT ?");
  stmt.bind_all(subscription_id, limit);
  std::vector<RemoteEntry> entries;
  while (stmt.step()) {
    entries.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
  return entries;
}

// title and note are left empty in the result whatever the table holds, so these entries must not
// be written back.
std::vector<RemoteEntry> list_remote_entry_tags(Connection& db, std::string_view subscription_id_text) {
  Statement stmt = db.prepare("SELECT url, tags FROM remote_pages WHERE subscription_id = ?");
  stmt.bind(1, subscription_id_text);
  std::vector<RemoteEntry> entries;
  while (stmt.step()) entries.push_back({stmt.column_text(0), "", "", stmt.column_text(1)});
  return entries;
}

// With stored URLs a, b and c and listed holding a and c, only b is deleted. An empty set deletes
// every entry of the subscription.
void delete_remote_entries_not_in(Connection& db, std::int64_t subscription_id,
                                  const std::unordered_set<std::string>& listed) {
  std::vector<std::int64_t> stale;
  {
    // The ids are gathered first and the inner block finalizes this query before any delete, so no
    // row is removed from a table that is still being scanned.
    Statement entries = db.prepare("SELECT id, url FROM remote_pages WHERE subscription_id = ?");
    entries.bind(1, subscription_id);
    while (entries.step()) {
      if (!listed.count(entries.column_text(1))) stale.push_back(entries.column_int(0));
    }
  }
  for (std::int64_t id : stale) db.execute("DELETE FROM remote_pages WHERE id = ?", id);
}

// The query text is bound, yet FTS5 still parses it as an expression, so a syntax error surfaces
// when the statement is stepped. FTS5 gives better matches a lower rank, which is why ascending
// order puts the best first.
std::vector<RemoteMatch> find_remote_entries_by_text(Connection& db, const std::string& fts_query,
                                                     std::int64_t limit) {
  Statement stmt = db.prepare(
      "SELECT rp.url, rp.title, rp.note, s.name AS source_name FROM remote_pages_fts rpf "
      "JOIN remote_pages rp ON rpf.rowid = rp.id JOIN subscriptions s ON rp.subscription_id = s.id "
      "WHERE remote_pages_fts MATCH ? ORDER BY rank LIMIT ?");
  stmt.bind_all(fts_query, limit);
  std::vector<RemoteMatch> matches;
  while (stmt.step()) {
    matches.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3)});
  }
  return matches;
}

// RETURNING id reports the row's id for an update as well as an insert; last_insert_rowid would
// not give it after an update.
RemoteEntryWriter::RemoteEntryWriter(Connection& db)
    : upsert_(db.prepare(
          "INSERT INTO remote_pages (subscription_id, url, title, note, tags) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(subscription_id, url) DO UPDATE SET title = excluded.title, note = excluded.note, "
          "tags = excluded.tags RETURNING id")) {}

// A title of nullopt is bound as NULL, and on an existing entry it overwrites the old title.
std::optional<std::int64_t> RemoteEntryWriter::save(std::int64_t subscription_id, const std::string& url,
                                                    const std::optional<std::string>& title, const std::string& note,
                                                    const std::string& tags) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
  // come before bind_all from the second save on.
  upsert_.reset();
  upsert_.bind_all(subscription_id, url, title, note, tags);
  if (!upsert_.step()) return std::nullopt;
  // The id is read before stepping on, since the column is no longer available once the statement
  // is done.
  const std::int64_t id = upsert_.column_int(0);
  // The write is done only when the statement has run to its end.
  while (upsert_.step()) {
  }
  return id;
}

}  // namespace murelin::db
