/*
 * Creates a real SQLite database in a temporary directory, fills it with rows in the chosen
 * browser's layout and returns the bytes of its main file. One insert routine serves both layouts
 * and is called a second time for rows that must stay in the write-ahead log. The order of
 * checkpoint, insert, copy and close decides which rows the returned bytes hold.
 */
#include "support/history_fixtures.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/sqlite.h"
#include "support/temp_home.h"

namespace murelin::testing {

namespace {

// The tables as the browsers create them (the columns the import reads, and some it does not).
constexpr const char* FIREFOX_SCHEMA = R"SQL(
CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR,
  visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL,
  frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER, guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL,
  url_hash INTEGER DEFAULT 0 NOT NULL, description TEXT, preview_image_url TEXT, origin_id INTEGER);
CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date INTEGER,
  visit_type INTEGER, session INTEGER, source INTEGER DEFAULT 0 NOT NULL, triggeringPlaceId INTEGER);
CREATE TABLE moz_origins (id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT NULL,
  frecency INTEGER NOT NULL, UNIQUE (prefix, host));
CREATE INDEX moz_places_url_hashindex ON moz_places (url_hash);
)SQL";

constexpr const char* CHROMIUM_SCHEMA = R"SQL(
CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,
  visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL, last_visit_time INTEGER NOT NULL,
  hidden INTEGER DEFAULT 0 NOT NULL);
CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL, visit_time INTEGER NOT NULL,
  from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, segment_id INTEGER, visit_duration INTEGER DEFAULT 0 NOT NULL);
CREATE INDEX visits_url_index ON visits (url);
INSERT INTO meta VALUES ('version', '67');
)SQL";

// Seconds between the zero of Chromium's clock and 1970; added to a Unix time before scaling to
// microseconds.
constexpr std::int64_t CHROMIUM_EPOCH_OFFSET = 11644473600;

// Adds one page row and up to three visit rows per fixture row, in one transaction. The commit
// must come before the file is copied, or the rows may be missing from it.
void insert(db::Connection& db, Browser browser, const std::vector<HistoryFixtureRow>& rows) {
  db.begin();
  for (const HistoryFixtureRow& row : rows) {
    const std::int64_t micros = row.last_visit * 1000000;
    if (browser == Browser::firefox) {
      // The number in guid comes from the latest insert, which may have been a visit, so it need
      // not equal the id of the place.
      db.execute("INSERT INTO moz_places (url, title, visit_count, last_visit_date, guid) VALUES (?, ?, ?, ?, ?)",
                 row.url, row.title, row.visits, micros, std::to_string(db.last_insert_rowid() + 1));
      // Read before the visits are inserted, since each of those inserts changes the last row id.
      const std::int64_t place = db.last_insert_rowid();
      // The count column keeps the full number while the visit rows stop at three, one second
      // apart going back: 5 visits give a count of 5 and rows at t, t - 1 s and t - 2 s. Zero
      // visits give no rows.
      for (std::int64_t i = 0; i < std::min<std::int64_t>(row.visits, 3); ++i) {
        db.execute("INSERT INTO moz_historyvisits (place_id, visit_date, visit_type) VALUES (?, ?, 1)", place,
                   micros - i * 1000000);
      }
    } else {
      // A last visit of 1700000000 becomes 13344473600 seconds, stored as 13344473600000000
      // microseconds.
      const std::int64_t chromium_time = (row.last_visit + CHROMIUM_EPOCH_OFFSET) * 1000000;
      db.execute("INSERT INTO urls (url, title, visit_count, last_visit_time) VALUES (?, ?, ?, ?)", row.url, row.title,
                 row.visits, chromium_time);
      const std::int64_t id = db.last_insert_rowid();
      for (std::int64_t i = 0; i < std::min<std::int64_t>(row.visits, 3); ++i) {
        db.execute("INSERT INTO visits (url, visit_time, transition) VALUES (?, ?, 805306368)", id,
                   chromium_time - i * 1000000);
      }
    }
  }
  db.commit();
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string make_history_file(Browser browser, const std::vector<HistoryFixtureRow>& rows,
                              const HistoryFixtureOptions& options) {
  const std::filesystem::path directory = make_temp_dir();
  const std::filesystem::path path = directory / (browser == Browser::firefox ? "places.sqlite" : "History");
  std::string bytes;
  {
    // The inner scope sets when the connection closes. Closing the last connection to a WAL
    // database normally checkpoints it, which would move the log's rows into the main file, so the
    // bytes are read before the scope ends.
    db::Connection db(path.string());
    // WAL mode is recorded in the file's header, so the copy still carries it.
    if (options.wal) db.exec("PRAGMA journal_mode=WAL");
    db.exec(browser == Browser::firefox ? FIREFOX_SCHEMA : CHROMIUM_SCHEMA);
    insert(db, browser, rows);
    if (options.wal) {
      // Moves the schema and the ordinary rows into the main file and empties the log; without
      // this the copy could lack them.
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      // Must precede the second insert: with automatic checkpoints on, a large enough commit would
      // carry its rows into the main file.
      db.exec("PRAGMA wal_autocheckpoint=0");
      insert(db, browser, options.only_in_wal);
    }
    // Copied while the connection is open, as a user copies the file of a running browser.
    bytes = read_bytes(path);
  }
  // Runs after the connection has closed, so no open database loses its files; the bytes are
  // already in memory.
  std::filesystem::remove_all(directory);
  return bytes;
}

}  // namespace murelin::testing
