// Browser history files: a Firefox places.sqlite or a Chromium History file, as uploaded.
//
// Both are SQLite databases. The uploaded bytes are read as a database of their own, in memory
// and read-only (never as a file on disk, so no -wal or -journal beside it is ever looked for
// or written, and no browser's live file is touched). A copy taken while the browser ran is
// often in WAL mode: its header is turned back to the rollback-journal format in the in-memory
// copy, which makes SQLite read the main file as it is (the changes still in the browser's -wal
// are not part of the upload). The schema of the upload is not trusted: only tables are read,
// never views or triggers, and functions of the schema cannot run.
//
// Pure functions, no shared state, safe on any thread, no SQL of the library's database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace murelin::db {

// A history file that cannot be read; what() names what was expected.
class HistoryFileError : public ValueError {
 public:
  using ValueError::ValueError;
};

// One address of the history, as the browser kept it.
struct HistoryRow {
  std::string url;    // as stored (ill-formed UTF-8 becomes U+FFFD)
  std::string title;  // "" when none
  std::int64_t visits = 0;      // the browser's own visit count
  std::int64_t last_visit = 0;  // seconds since 1970 (UTC); 0 when unknown
};

struct HistoryFile {
  std::string browser;  // "Firefox" or "Chromium"
  std::vector<HistoryRow> rows;
};

// True when bytes begin with the SQLite file header ("SQLite format 3" and a zero byte).
bool looks_like_sqlite(std::string_view bytes);

// The addresses of a Firefox (moz_places, moz_historyvisits) or Chromium (urls, visits) history.
// Throws HistoryFileError for a truncated or malformed database and for a database of another
// kind.
HistoryFile read_history_file(std::string_view bytes);

}  // namespace murelin::db
