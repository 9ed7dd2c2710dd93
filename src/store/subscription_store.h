// The subscription store: subscriptions to peers' site lists and the remote entries stored for
// them, one function per question asked or change made.
//
// Every function works on the connection the caller holds: it never returns, closes or commits
// it, and a write joins whatever transaction the caller has open (the caller commits).
// Failures (SqliteError) go to the caller. A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

struct Subscription {
  std::int64_t id = 0;
  std::string dest_hash;
  std::string name;
  bool auto_sync = false;
  std::string last_sync;  // empty when never synchronised
};

// A remote entry as the subscriptions pages show it; tags is the stored comma-joined text.
struct RemoteEntry {
  std::string url, title, note, tags;
};

// A remote entry matching a search, with the name of the subscription it came from.
struct RemoteMatch {
  std::string url, title, note, source_name;
};

// --- subscriptions ---
// Newest first (by id).
std::vector<Subscription> list_subscriptions(Connection& db);
std::vector<Subscription> list_auto_sync_subscriptions(Connection& db);
std::optional<Subscription> find_subscription(Connection& db, std::int64_t subscription_id);
std::int64_t count_subscriptions(Connection& db);
// Adds a subscription, or renames the one that has this destination hash.
void save_subscription(Connection& db, const std::string& dest_hash, const std::string& name);
void toggle_auto_sync(Connection& db, std::int64_t subscription_id);
// Deletes the subscription and its remote entries.
void delete_subscription(Connection& db, std::int64_t subscription_id);
// Records a finished synchronisation: its time and the name the peer gave.
void save_subscription_sync(Connection& db, std::int64_t subscription_id, const std::string& synced_at,
                            const std::string& remote_name);

// Subscriptions whose peer may be asked to search (every one but those whose peer refused),
// newest first.
std::vector<Subscription> list_searchable_subscriptions(Connection& db);
// Records whether the subscription's peer lets it search (false: it answered a search with
// 403). An id without a subscription changes nothing.
void set_search_allowed(Connection& db, std::int64_t subscription_id, bool allowed);

// --- remote entries ---
// The subscription's entries (url, title, note, tags), at most limit.
std::vector<RemoteEntry> list_remote_entries(Connection& db, std::int64_t subscription_id, std::int64_t limit);
// The subscription's entries with only url and tags read. The id is the text a form sent: it
// is bound as text, and SQLite compares it with the integer column as a number when it reads
// as one, so an id that is no number matches nothing.
std::vector<RemoteEntry> list_remote_entry_tags(Connection& db, std::string_view subscription_id_text);
// Deletes the subscription's entries whose URL is not in listed.
void delete_remote_entries_not_in(Connection& db, std::int64_t subscription_id,
                                  const std::unordered_set<std::string>& listed);
// Up to limit entries of subscribed lists matching an FTS5 expression, best first. An
// expression FTS5 refuses throws SqliteError.
std::vector<RemoteMatch> find_remote_entries_by_text(Connection& db, const std::string& fts_query,
                                                     std::int64_t limit);

// Adds or updates remote entries of one synchronisation with one statement prepared once.
// Borrows the connection, which must outlive it; not copyable.
class RemoteEntryWriter {
 public:
  explicit RemoteEntryWriter(Connection& db);
  RemoteEntryWriter(const RemoteEntryWriter&) = delete;
  RemoteEntryWriter& operator=(const RemoteEntryWriter&) = delete;

  // Stores the entry under (subscription, url), replacing title, note and tags of an existing
  // one. Returns the entry's id, or nullopt when the database wrote no row.
  std::optional<std::int64_t> save(std::int64_t subscription_id, const std::string& url,
                                   const std::optional<std::string>& title, const std::string& note,
                                   const std::string& tags);

 private:
  Statement upsert_;
};

}  // namespace murelin::db
