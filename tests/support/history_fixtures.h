// Browser history files for tests and benchmarks: SQLite databases with the table layout of a
// Firefox places.sqlite (moz_places, moz_historyvisits) or of a Chromium History file (urls,
// visits), built in a temporary directory and returned as the bytes a user would upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace murelin::testing {

struct HistoryFixtureRow {
  std::string url, title;
  std::int64_t visits = 1;
  std::int64_t last_visit = 1700000000;  // seconds since 1970
};

enum class Browser { firefox, chromium };

struct HistoryFixtureOptions {
  // Leave the file in WAL mode, as a copy taken while the browser runs.
  bool wal = false;
  // Rows written to the -wal only (never checkpointed) before the main file is copied; they are
  // not part of the copy. Needs wal.
  std::vector<HistoryFixtureRow> only_in_wal;
};

std::string make_history_file(Browser browser, const std::vector<HistoryFixtureRow>& rows,
                              const HistoryFixtureOptions& options = {});

}  // namespace murelin::testing
