// The database of the system: where it lives, its schema and upgrades (init_db), the
// process-wide connection pool, and the settings store.
//
// Every access after start-up borrows a connection with get_db(); the returned handle gives
// the connection back to the pool when it goes out of scope, on every path. Functions handed
// a connection never return or close it. Writers commit before they give a connection back;
// a transaction still open at that point (a writer cut short by a failure) is rolled back.
//
// Thread safety: get_db/return_db and the settings operations may be called from any thread.
// The idle list is guarded by one lock, never held while a connection is opened. Each
// connection is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "base/data_dirs.h"
#include "store/sqlite.h"

namespace murelin::db {

// The database lives at murelin::database_path() (base/data_dirs.h), read on every call.

// Creates the data directory and the database when missing, brings the schema up to date
// from any earlier layout and sets the journal mode. Throws on any failure.
void init_db();

constexpr std::size_t POOL_SIZE = 16;

// A pooled connection owned by the holder; returned to the pool when destroyed.
class PooledConnection {
 public:
  explicit PooledConnection(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
  ~PooledConnection();
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }
  Connection& get() const { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
};

// Takes the most recently returned idle connection that passes a "SELECT 1" check, or opens a
// new one (10 s busy timeout, WAL, foreign keys on, synchronous NORMAL, 64000 KiB cache).
PooledConnection get_db();
// Gives a connection back: kept when fewer than POOL_SIZE are idle, closed otherwise.
void return_db(std::unique_ptr<Connection> connection);
// Number of idle connections (for tests).
std::size_t idle_connections();
// Closes every idle connection (for tests that replace the database file).
void clear_pool();

// The stored value of key, or fallback when no row exists (a stored "" is returned as "").
std::string get_setting(const std::string& key, const std::string& fallback = "");
// Stores and commits value under key.
void set_setting(const std::string& key, const std::string& value);
// The setting "site_name", default "murelin".
std::string get_site_name();
// Checkpoints and truncates the write-ahead log, then rebuilds the database file.
void vacuum_db();

}  // namespace murelin::db
