// The process-wide pool of idle connections. _pool is used as a stack, so the most recently
// returned connection is handed out next; _pool_lock guards it and is never held while a new
// connection is opened.
#include <vector>

#include "base/mutex.h"
#include "store/db.h"
#include "store/fts_matches.h"
#include "store/fts_ranking.h"

namespace murelin::db {

namespace {

Mutex _pool_lock;
std::vector<std::unique_ptr<Connection>> _pool GUARDED_BY(_pool_lock);

std::unique_ptr<Connection> open_pooled_connection() {
  auto connection = std::make_unique<Connection>(database_path().string());
  connection->set_busy_timeout(10000);
  connection->exec("PRAGMA journal_mode=WAL");
  connection->exec("PRAGMA foreign_keys = ON");
  connection->exec("PRAGMA synchronous=NORMAL");
  connection->exec("PRAGMA cache_size=-64000");
  register_match_functions(*connection);
  register_ranking_functions(*connection);
  return connection;
}

}  // namespace

PooledConnection::~PooledConnection() {
  if (connection_) return_db(std::move(connection_));
}

PooledConnection get_db() {
  {
    MutexLock lock(_pool_lock);
    if (!_pool.empty()) {
      std::unique_ptr<Connection> connection = std::move(_pool.back());
      _pool.pop_back();
      try {
        connection->query_int("SELECT 1");
        return PooledConnection(std::move(connection));
      } catch (...) {
        // A connection that fails the check is dropped silently; a new one replaces it.
      }
    }
  }
  return PooledConnection(open_pooled_connection());
}

void return_db(std::unique_ptr<Connection> connection) {
  if (!connection) return;
  // A writer cut short by a failure may have left its transaction open; finishing it here keeps
  // the next borrower from inheriting a half-done write and its lock.
  try {
    connection->rollback();
  } catch (...) {
    return;  // an unusable connection is closed rather than pooled
  }
  MutexLock lock(_pool_lock);
  if (_pool.size() < POOL_SIZE) _pool.push_back(std::move(connection));
}

std::size_t idle_connections() {
  MutexLock lock(_pool_lock);
  return _pool.size();
}

void clear_pool() {
  std::vector<std::unique_ptr<Connection>> closing;
  MutexLock lock(_pool_lock);
  closing.swap(_pool);
}

}  // namespace murelin::db
