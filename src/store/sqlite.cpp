/*
 * Wraps SQLite handles in objects that release them, and turns failing result codes into
 * exceptions. A Connection prepares statements and keeps those used by execute and the query
 * helpers in a cache keyed by SQL text. A Statement is bound, stepped and read in that order, and
 * needs a reset before it can be bound again. Transaction sits on top and acts only when no
 * transaction was open at its construction, which lets functions that each use a guard call one
 * another.
 */
#include "store/sqlite.h"

namespace murelin::db {

namespace {
// The message must be fetched before another call on the same connection replaces it. Without a
// handle, only the generic text for the code is available.
[[noreturn]] void raise(sqlite3* db, int rc) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw SqliteError(message ? message : sqlite3_errstr(rc), rc);
}
}  // namespace

// The length is passed, so the SQL text needs no terminating zero. Only the first statement in the
// text is compiled, as the tail pointer is not asked for. On failure SQLite leaves stmt_ null, so
// the throw leaks nothing although the destructor will not run.
Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) raise(db, rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// The source is left with a null handle, which sqlite3_finalize ignores, so the statement is
// finalized once.
Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

void Statement::check(int rc) const {
  if (rc != SQLITE_OK) raise(db_, rc);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may be gone by the time the
  // statement is stepped.
  check(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, std::size_t size) {
  // An empty vector may hand over a null pointer, which SQLite would bind as NULL; the non-null ""
  // makes it a blob of zero length.
  check(sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Ends the failed run so that the statement does not stay active while the exception travels up.
  sqlite3_reset(stmt_);
  raise(db_, rc);
}

void Statement::run() {
  while (step()) {
  }
}

// sqlite3_reset alone keeps the old bindings. Clearing them stops a reused statement from carrying
// a value over from its previous call.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

// The match is case-sensitive, and the first of several equal names wins.
int Statement::column_index(std::string_view name) const {
  int count = column_count();
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    if (column && name == column) return i;
  }
  throw SqliteError("no such result column: " + std::string(name), SQLITE_RANGE);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (!text) return "";
  // The byte count is asked for after sqlite3_column_text, because that call may convert the value
  // and change its size. Using the count keeps zero bytes inside the text.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// SQLite returns a null pointer for a blob of zero length too, so NULL and an empty blob both read
// as an empty vector; is_null tells them apart.
std::vector<std::uint8_t> Statement::column_blob(int column) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (!data) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

Connection::Connection(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle that must be closed. The message is copied first
    // because it belongs to that handle.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError(message + ": " + path, rc);
  }
  // Keeps result codes in their primary form, so a caller can compare with SQLITE_BUSY (5) and
  // need not know variants such as SQLITE_BUSY_SNAPSHOT (517).
  sqlite3_extended_result_codes(db_, 0);
}

Connection::~Connection() {
  statement_cache_.clear();
  sqlite3_close_v2(db_);
}

Statement& Connection::cached(std::string_view sql) {
  for (auto& [text, stmt] : statement_cache_) {
    if (text == sql) return *stmt;
  }
  // Only a handful of fixed statements go through here; a cap keeps a caller that builds SQL
  // text (placeholder lists) from growing the cache without bound.
  constexpr std::size_t CACHE_LIMIT = 64;
  // Eviction goes by age of entry, not by use: the 65th distinct text drops the first one cached.
  // This destroys that Statement, so a reference from cached() must not be kept across later
  // calls. Growth of the vector is harmless to references, since each Statement lives behind its
  // own pointer.
  if (statement_cache_.size() >= CACHE_LIMIT) statement_cache_.erase(statement_cache_.begin());
  statement_cache_.emplace_back(std::string(sql), std::make_unique<Statement>(db_, sql));
  return *statement_cache_.back().second;
}

void Connection::exec(const std::string& sql) {
  char* error = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqliteError(message, rc);
  }
}

void Connection::commit() {
  if (in_transaction()) exec("COMMIT");
}

// SQLite rolls back by itself after some errors, and a ROLLBACK with no open transaction is an
// error, hence the check.
void Connection::rollback() {
  if (in_transaction()) exec("ROLLBACK");
}

std::vector<std::string> Connection::column_names(const std::string& table) {
  // Table names here are the schema's own constants, never user input; PRAGMA takes no
  // bound parameters for its argument, so the table-valued form is used instead.
  Statement stmt = prepare("SELECT name FROM pragma_table_info(?)");
  stmt.bind(1, table);
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.column_text(0));
  return names;
}

// If an outer guard has already begun, in_transaction() is true, owns_ becomes false and the inner
// guard issues no SQL at all; immediate then has no effect.
Transaction::Transaction(Connection& db, bool immediate) : db_(db), owns_(!db.in_transaction()) {
  if (owns_) db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (owns_ && !done_) {
    // An exception leaving a destructor during unwinding would end the program, so a failed
    // rollback is swallowed.
    try {
      db_.rollback();
    } catch (...) {
    }
  }
}

// done_ is set only after COMMIT succeeds. If COMMIT throws, for example on a busy database, the
// destructor still rolls back.
void Transaction::commit() {
  if (owns_ && !done_) db_.commit();
  done_ = true;
}

}  // namespace murelin::db
