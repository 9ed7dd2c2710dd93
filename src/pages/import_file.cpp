// File import in the background: POST /import/file takes an uploaded murelin export (JSON, any
// length) or a browser bookmark file (a browser history goes to its preview, history_import.cpp),
// queues its entries as one import job and sends the
// browser to GET /import/status, which shows the job's progress. The fetching is done by the
// import runner's threads (library/import_runner.h), never on the HTTP thread.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/integer_text.h"
#include "base/utf8.h"
#include "library/import_runner.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/bookmark_file.h"
#include "store/db.h"
#include "store/history_file.h"
#include "store/import_store.h"
#include "web/json.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The answer to a file that is none of those the form takes.
constexpr const char* WRONG_FILE =
    "This file is neither a bookmark file nor a browser history. The form takes a bookmark file exported from Firefox "
    "or Chromium, a Murelin export (JSON), Firefox's places.sqlite or Chromium's History.";

// Failures listed on the status page; the counts above them cover all.
constexpr std::int64_t MAX_LISTED_FAILURES = 1000;

struct QueuedFile {
  std::string kind;
  std::vector<db::ImportEntryRequest> entries;
  std::vector<db::ImportFailure> refused;  // entries that are not usable at all
};

// The entries of an export file; nullopt with *message set when it is not one.
std::optional<QueuedFile> read_export(const std::string& raw, std::string* message) {
  Value parsed;
  try {
    parsed = parse_json(raw);
  } catch (const JsonError&) {
    *message = "Invalid JSON.";
    return std::nullopt;
  }
  if (!parsed.is_list()) {
    *message = "Expected a JSON array.";
    return std::nullopt;
  }
  QueuedFile file{"json", {}, {}};
  std::size_t position = 0;
  for (const Value& entry : parsed.as_list()) {
    ++position;
    const Value* url = entry.is_map() ? entry.get("url") : nullptr;
    const Value* note = entry.is_map() ? entry.get("note") : nullptr;
    if (!entry.is_map() || (url && !url->is_text()) || (note && !note->is_text())) {
      file.refused.push_back({"entry " + std::to_string(position), "not an object with a text url and note"});
      continue;
    }
    db::ImportEntryRequest request;
    request.url = url ? strip_text(url->as_text()) : "";
    request.note = note ? strip_text(note->as_text()) : "";
    if (request.url.empty()) continue;  // as the pasted import: skipped, counted nowhere
    file.entries.push_back(std::move(request));
  }
  return file;
}

QueuedFile read_bookmarks(const std::string& raw) {
  QueuedFile file{"bookmarks", {}, {}};
  for (db::BookmarkEntry& entry : db::read_bookmark_file(raw)) {
    db::ImportEntryRequest request;
    request.url = std::move(entry.url);
    request.title = std::move(entry.title);
    request.note = std::move(entry.note);
    for (const std::string& tag : entry.tags) request.tags += (request.tags.empty() ? "" : ",") + tag;
    request.keep_on_failure = true;
    file.entries.push_back(std::move(request));
  }
  return file;
}

// "12.5 pages per minute, about 3 h 20 min left." for a running job that has made progress;
// "less than a minute left" once the rest would take under a minute.
std::string pace_text(const db::ImportProgress& progress) {
  if (progress.per_minute <= 0) return "<p>Pace: not measured yet.</p>";
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", progress.per_minute);
  const double minutes_left = static_cast<double>(progress.total - progress.ended) / progress.per_minute;
  std::string time_left = "less than a minute";
  if (minutes_left >= 1) {
    const auto minutes = static_cast<std::int64_t>(minutes_left + 0.5);
    time_left = "about " + (minutes >= 60 ? std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min"
                                          : std::to_string(minutes) + " min");
  }
  return "<p>" + std::string(rate) + " pages per minute, " + time_left + " left.</p>";
}

// "27 of 27 done, 22 pages saved, 5 failures." Saved and failed add up to done: a bookmark kept
// by its title after a failed fetch counts as saved, and is named apart.
std::string counts_text(const db::ImportProgress& progress) {
  std::string text = std::to_string(progress.ended) + " of " + std::to_string(progress.total) + " done, " +
                     counted(progress.saved, "page", "pages") + " saved";
  if (progress.kept > 0) {
    text += " (" + std::to_string(progress.kept) + " of them by title only: their site could not be fetched)";
  }
  return text + ", " + counted(progress.failed, "failure", "failures") + ".";
}

// What the shown job imports: "History places.sqlite, tagged history." The counts line stays
// first under the heading.
std::string source_text(const db::ImportProgress& progress) {
  std::string text = progress.kind == "history"   ? "History"
                     : progress.kind == "bookmarks" ? "Bookmark file"
                                                    : "Murelin export";
  if (!progress.source.file_name.empty()) text += " " + progress.source.file_name;
  if (!progress.source.tag.empty()) text += ", tagged " + progress.source.tag;
  return "<p class=\"import-source\">" + esc(text) + ".</p>";
}

}  // namespace

Response handle_import_file_submit(const Request& request) {
  const std::string raw = request.uploads.first("file");
  const std::string name = request.upload_names.first("file");
  if (raw.empty() && name.empty()) return handle_import_file_form("Choose a file to import.");
  // A browser history is an SQLite database: previewed first, imported once confirmed.
  if (db::looks_like_sqlite(raw)) return handle_history_upload(raw, name);
  // Anything else that is no text (an image, random bytes, an empty file) is simply not one of
  // the files this form takes.
  if (strip_text(raw).empty() || !is_valid_utf8(raw)) return handle_import_file_form(WRONG_FILE);

  std::string message;
  std::optional<QueuedFile> file;
  const std::string head = strip_text(raw.substr(0, 64));
  if (!head.empty() && (head[0] == '[' || head[0] == '{')) {
    file = read_export(raw, &message);
  } else if (db::looks_like_bookmark_file(raw)) {
    file = read_bookmarks(raw);
  } else {
    message = WRONG_FILE;
  }
  if (!file) return handle_import_file_form(message);
  if (file->entries.empty() && file->refused.empty()) return handle_import_file_form("The file holds no pages to import.");

  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    if (db::find_unfinished_import_job(*db)) {
      return handle_import_file_form(
          "An import is already running; a new one can start when it has ended. <a href=\"/import/status\">See its "
          "progress</a>.");
    }
    db::create_import_job(*db, file->kind, file->entries, file->refused, {name, "", ""});
    transaction.commit();
  }
  db::ImportRunner::notify();
  return _see_other("/import/status");
}

Response handle_import_status(const FormFields& query) {
  std::optional<db::ImportProgress> progress;
  {
    db::PooledConnection db = db::get_db();
    std::int64_t job = 0;
    if (parse_int(query.first("job", ""), &job, false)) {
      progress = db::import_progress(*db, job, MAX_LISTED_FAILURES);
    } else {
      progress = db::latest_import_progress(*db, MAX_LISTED_FAILURES);
    }
  }
  if (!progress) return _respond("<h1>import status</h1><p>No file import has run yet.</p><a href=\"/import\">back</a>");

  std::string html;
  // A running job's page reloads itself to show the progress.
  if (!progress->finished) html += "<meta http-equiv=\"refresh\" content=\"2\">";
  html += "<h1>import status</h1><p>" + counts_text(*progress) + "</p>" + source_text(*progress);
  html += progress->finished ? "<p class=\"success\">The import has ended.</p>"
                             : "<p>The import is running; this page refreshes itself.</p>";
  if (!progress->finished) html += pace_text(*progress);
  if (!progress->failures.empty()) {
    html += "<h2>failures</h2><ul>";
    for (const db::ImportFailure& failure : progress->failures) {
      html += "<li>" + esc(failure.url) + " \u2014 " + esc(failure.reason) + (failure.kept ? " (kept by its title)" : "") +
              "</li>";
    }
    html += "</ul>";
  }
  html += "<a href=\"/pages\">back</a>";
  return _respond(html);
}

}  // namespace murelin::handlers
