// A thin RAII layer over the SQLite C API: connections, prepared statements with bound
// parameters, and a transaction guard. SQL text is never built from values; callers bind them.
//
// A Connection is used by one thread at a time (the pool hands each to one owner). Failing
// SQLite calls throw SqliteError carrying SQLite's message and result code.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::db {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, long long value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, const void* data, std::size_t size);
  Statement& bind(int index, const std::vector<std::uint8_t>& blob) { return bind_blob(index, blob.data(), blob.size()); }
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, nullptr);
  }
  // Binds every argument in order, from parameter 1.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int index = 0;
    (bind(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  bool step();
  // Runs the statement to completion, ignoring any rows.
  void run();
  void reset();

  int column_count() const;
  std::string column_name(int column) const;
  // Index of the named result column; throws SqliteError when there is none.
  int column_index(std::string_view name) const;
  bool is_null(int column) const;
  std::int64_t column_int(int column) const;
  double column_double(int column) const;
  // Text of the column; NULL reads as "".
  std::string column_text(int column) const;
  std::vector<std::uint8_t> column_blob(int column) const;
  // Access by result column name.
  std::int64_t column_int(std::string_view name) const { return column_int(column_index(name)); }
  std::string column_text(std::string_view name) const { return column_text(column_index(name)); }
  bool is_null(std::string_view name) const { return is_null(column_index(name)); }
  std::int64_t column_int(const char* name) const { return column_int(column_index(name)); }
  std::string column_text(const char* name) const { return column_text(column_index(name)); }
  bool is_null(const char* name) const { return is_null(column_index(name)); }

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  void check(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens (creating when missing) the database file at path. Throws SqliteError.
  explicit Connection(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  // Runs one or more statements without parameters.
  void exec(const std::string& sql);
  // Binds and runs one statement to completion. The prepared form is kept on the connection
  // and reused by later calls with the same SQL text.
  template <class... Args>
  void execute(std::string_view sql, const Args&... args) {
    CachedStatement stmt(cached(sql));
    stmt->bind_all(args...);
    stmt->run();
  }
  // The first column of the first row as an integer, or nullopt when there is no row or it is
  // NULL. Uses the connection's prepared-statement cache.
  template <class... Args>
  std::optional<std::int64_t> query_int(std::string_view sql, const Args&... args) {
    CachedStatement stmt(cached(sql));
    stmt->bind_all(args...);
    if (!stmt->step() || stmt->is_null(0)) return std::nullopt;
    return stmt->column_int(0);
  }
  // The first column of the first row as text, or nullopt when there is no row. Uses the
  // connection's prepared-statement cache.
  template <class... Args>
  std::optional<std::string> query_text(std::string_view sql, const Args&... args) {
    CachedStatement stmt(cached(sql));
    stmt->bind_all(args...);
    if (!stmt->step()) return std::nullopt;
    return stmt->column_text(0);
  }

  // Begins a write transaction at once (BEGIN IMMEDIATE), for the reason given at Transaction.
  void begin() { exec("BEGIN IMMEDIATE"); }
  void commit();
  void rollback();
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  int changes() const { return sqlite3_changes(db_); }
  void set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }
  std::vector<std::string> column_names(const std::string& table);

  sqlite3* handle() const { return db_; }

 private:
  // A statement borrowed from the cache for one call; reset (ending its read) and its bindings
  // cleared when the call is done, so it never holds a snapshot open between calls.
  class CachedStatement {
   public:
    explicit CachedStatement(Statement& stmt) : stmt_(stmt) {}
    ~CachedStatement() { stmt_.reset(); }
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    Statement* operator->() { return &stmt_; }

   private:
    Statement& stmt_;
  };
  Statement& cached(std::string_view sql);

  sqlite3* db_ = nullptr;
  // Prepared statements by SQL text; finalized before the connection closes.
  std::vector<std::pair<std::string, std::unique_ptr<Statement>>> statement_cache_;
};

// Opens a transaction unless one is open already; rolls back on destruction unless committed.
// When a transaction was already open, the guard neither commits nor rolls back: the owner of
// that transaction decides.
class Transaction {
 public:
  // immediate: take the write lock at the start (waiting out the busy timeout) rather than at
  // the first write. A transaction that reads before it writes needs it when other
  // connections write at the same time: upgrading a read to a write after another connection
  // has written fails at once with SQLITE_BUSY instead of waiting. Background threads write
  // beside nearly every transaction, so it is the default; immediate=false only for one that
  // never writes.
  explicit Transaction(Connection& db, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& db_;
  bool owns_;
  bool done_ = false;
};

}  // namespace murelin::db
