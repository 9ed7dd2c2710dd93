#include "store/history_file.h"

#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <set>

#include "base/utf8.h"
#include "store/sqlite.h"

namespace murelin::db {

namespace {

constexpr char SQLITE_MAGIC[] = "SQLite format 3";  // and the terminating zero byte
constexpr std::size_t HEADER_SIZE = 100;
// Seconds between 1601-01-01 (Chromium's epoch) and 1970-01-01.
constexpr std::int64_t CHROMIUM_EPOCH_OFFSET = 11644473600;

constexpr const char* EXPECTED =
    "expected a Firefox history (places.sqlite) or a Chromium history (the file named History)";

std::uint32_t read_be(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

[[noreturn]] void damaged() {
  throw HistoryFileError(std::string("The file is a damaged or truncated SQLite database; ") + EXPECTED + ".");
}

// Refuses a header whose page size is impossible or whose page count says the file was cut.
void check_header(std::string_view bytes) {
  if (bytes.size() < HEADER_SIZE) damaged();
  std::uint32_t page_size = read_be(bytes, 16, 2);
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) damaged();
  if (bytes.size() % page_size != 0) damaged();
  // The page count in the header is valid when the change counter matches its copy.
  const std::uint32_t pages = read_be(bytes, 28, 4);
  if (pages != 0 && read_be(bytes, 24, 4) == read_be(bytes, 92, 4) &&
      static_cast<std::uint64_t>(pages) * page_size > bytes.size()) {
    damaged();
  }
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

// The upload as a read-only database in memory.
DbHandle open_in_memory(std::string_view bytes) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(raw);
    throw HistoryFileError("The history file cannot be read: no memory for it.");
  }
  DbHandle db(raw);
  // The schema comes from outside: none of its functions or virtual tables may run.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
  if (copy == nullptr) throw HistoryFileError("The history file cannot be read: no memory for it.");
  std::memcpy(copy, bytes.data(), bytes.size());
  // A WAL-mode file (format versions 2) would make SQLite look for its -wal and shared memory;
  // as a rollback-journal file (versions 1) the main file is read as it is.
  if (copy[18] == 2 || copy[19] == 2) copy[18] = copy[19] = 1;
  const int rc = sqlite3_deserialize(raw, "main", copy, static_cast<sqlite3_int64>(bytes.size()),
                                     static_cast<sqlite3_int64>(bytes.size()),
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  if (rc != SQLITE_OK) damaged();
  return db;
}

std::set<std::string> table_names(sqlite3* db) {
  std::set<std::string> names;
  Statement stmt(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  while (stmt.step()) names.insert(stmt.column_text(0));
  return names;
}

void read_rows(sqlite3* db, const char* sql, bool chromium_time, std::vector<HistoryRow>* rows) {
  Statement stmt(db, sql);
  while (stmt.step()) {
    HistoryRow row;
    row.url = make_valid_utf8(stmt.column_text(0));
    row.title = make_valid_utf8(stmt.column_text(1));
    row.visits = stmt.column_int(2);
    const std::int64_t micros = stmt.column_int(3);
    if (micros > 0) row.last_visit = chromium_time ? micros / 1000000 - CHROMIUM_EPOCH_OFFSET : micros / 1000000;
    if (row.last_visit < 0) row.last_visit = 0;
    rows->push_back(std::move(row));
  }
}

}  // namespace

bool looks_like_sqlite(std::string_view bytes) {
  return bytes.size() >= sizeof SQLITE_MAGIC && std::memcmp(bytes.data(), SQLITE_MAGIC, sizeof SQLITE_MAGIC) == 0;
}

HistoryFile read_history_file(std::string_view bytes) {
  if (!looks_like_sqlite(bytes)) throw HistoryFileError(std::string("The file is not an SQLite database; ") + EXPECTED + ".");
  check_header(bytes);
  DbHandle db = open_in_memory(bytes);
  HistoryFile file;
  try {
    const std::set<std::string> tables = table_names(db.get());
    if (tables.count("moz_places") && tables.count("moz_historyvisits")) {
      file.browser = "Firefox";
      // Times in microseconds since 1970; a place without last_visit_date takes its newest visit.
      read_rows(db.get(),
                "SELECT p.url, coalesce(p.title, ''), coalesce(p.visit_count, 0), "
                "coalesce(p.last_visit_date, (SELECT max(v.visit_date) FROM moz_historyvisits v "
                "WHERE v.place_id = p.id), 0) FROM moz_places p",
                false, &file.rows);
    } else if (tables.count("urls") && tables.count("visits")) {
      file.browser = "Chromium";
      // Times in microseconds since 1601.
      read_rows(db.get(),
                "SELECT url, coalesce(title, ''), coalesce(visit_count, 0), coalesce(last_visit_time, 0) FROM urls",
                true, &file.rows);
    } else {
      throw HistoryFileError(std::string("The file is an SQLite database but not a browser history; ") + EXPECTED +
                             ".");
    }
  } catch (const SqliteError&) {
    damaged();
  }
  return file;
}

}  // namespace murelin::db
