// Export and import of the saved list: GET /export offers a block of saved pages as a JSON file
// to download; POST /import saves the pages of such a file again by fetching each of them.
// GET /export/backup.db offers a copy of the whole database.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/integer_text.h"
#include "library/index.h"
#include "pages/export_import.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/db.h"
#include "store/backup.h"
#include "store/bookmark_file.h"
#include "store/page_store.h"
#include "store/time_text.h"
#include "web/body_file.h"
#include "web/csrf.h"
#include "web/json.h"
#include "web/pagination.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

// The number of pages an export skips for the query's batch: batch × MAX_EXPORT, nothing for a
// negative batch, and past every page for a batch too large to count. A batch that is not a
// whole number fails the request.
std::int64_t export_offset(const FormFields& query) {
  const std::string text = query.first("batch", "0");
  std::int64_t batch = 0;
  if (!parse_int(text, &batch)) {
    // A whole number too long for 64 bits still names a block: past the end, or the first one.
    const std::string number = strip_text(text);
    const std::size_t sign = !number.empty() && (number[0] == '+' || number[0] == '-') ? 1 : 0;
    const bool whole = number.size() > sign &&
                       std::all_of(number.begin() + sign, number.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!whole) throw ValueError("invalid export batch: " + text);
    return number[0] == '-' ? 0 : std::numeric_limits<std::int64_t>::max();
  }
  if (batch <= 0) return 0;
  if (batch > std::numeric_limits<std::int64_t>::max() / MAX_EXPORT) return std::numeric_limits<std::int64_t>::max();
  return batch * MAX_EXPORT;
}

Value nullable_text(const std::optional<std::string>& text) {
  if (!text) return Value();
  return Value(*text);
}

// The "url" or "note" member of an import entry: true with its trimmed text (empty when absent),
// false when it is present but not text.
bool entry_text(const Value& entry, std::string_view key, std::string* out) {
  const Value* member = entry.get(key);
  out->clear();
  if (member == nullptr) return true;
  if (!member->is_text()) return false;
  *out = strip_text(member->as_text());
  return true;
}

}  // namespace

Response handle_export(const FormFields& query) {
  const std::int64_t offset = export_offset(query);
  List pages;
  {
    db::PooledConnection db = db::get_db();
    for (const db::ExportedPage& page : db::list_pages_for_export(*db, MAX_EXPORT, offset)) {
      pages.push_back(Map{{"url", Value(page.url)}, {"title", nullable_text(page.title)}, {"note", nullable_text(page.note)}});
    }
  }
  return _json_response(Value(std::move(pages)), 200,
                        StringMap{{"Content-Disposition", "attachment; filename=murelin-export.json"}});
}

Response handle_export_bookmarks() {
  std::vector<db::BookmarkPage> pages;
  {
    db::PooledConnection db = db::get_db();
    for (db::BookmarkedPage& page : db::list_pages_with_tags(*db)) {
      pages.push_back({std::move(page.url), std::move(page.title), std::move(page.note), std::move(page.last_modified),
                       std::move(page.tags)});
    }
  }
  Response response;
  response.content_type = "text/html; charset=utf-8";
  response.body = db::write_bookmark_file(pages);
  response.headers.set("Content-Disposition", "attachment; filename=murelin-bookmarks.html");
  return response;
}

Response handle_export_backup() {
  Response response;
  response.content_type = "application/vnd.sqlite3";
  // Sent from the copy's file in pieces, whose name goes at once: a download as large as the
  // database never sits in memory, and nothing is left behind however the download ends.
  response.body_file = std::make_shared<BodyFile>(db::backup_database_for_download(), /*remove_name=*/true);
  // Dated, so that backups kept side by side do not replace each other.
  response.headers.set("Content-Disposition",
                       "attachment; filename=murelin-backup-" + db::local_timestamp().substr(0, 10) + ".db");
  return response;
}

namespace {

// Where each browser keeps the files the file form takes.
constexpr const char* FILE_PLACES =
    "<ul class=\"file-places\">"
    "<li>Bookmark file: in Firefox, <em>Bookmarks \u2192 Manage bookmarks \u2192 Import and Backup \u2192 Export "
    "Bookmarks to HTML</em>; in Chromium, <em>Bookmark manager \u2192 \u22ee \u2192 Export bookmarks</em>.</li>"
    "<li>Firefox's <code>places.sqlite</code> lies in the profile folder (<code>about:profiles</code> shows it): on "
    "Linux <code>~/.mozilla/firefox/&lt;profile&gt;/</code>, on macOS <code>~/Library/Application "
    "Support/Firefox/Profiles/&lt;profile&gt;/</code>, on Windows "
    "<code>%APPDATA%\\Mozilla\\Firefox\\Profiles\\&lt;profile&gt;\\</code>.</li>"
    "<li>Chromium's <code>History</code> lies in the profile folder (<code>chrome://version</code> shows it): on Linux "
    "<code>~/.config/chromium/Default/</code>, on macOS <code>~/Library/Application Support/Chromium/Default/</code>, "
    "on Windows <code>%LOCALAPPDATA%\\Chromium\\User Data\\Default\\</code> (Google Chrome: "
    "<code>google-chrome</code>, <code>Google/Chrome</code>, <code>Google\\Chrome</code> in their place).</li>"
    "</ul>"
    "<p>The history file is read as it is while the browser may have it open; uploading a copy of it is fine too "
    "(the visits of the last minutes may be missing until the browser closes).</p>";

// The import page: the file form first, with file_message beside it, then the paste form with
// paste_message after it. Both messages are HTML.
Response import_page(const std::string& file_message, const std::string& paste_message) {
  std::string html = "<h1>import</h1>";
  html += "<h2>import a file</h2><p>A bookmark file exported from Firefox or Chromium, a Murelin export (JSON) of any "
          "length, or a browser history: Firefox's <code>places.sqlite</code> or Chromium's <code>History</code> (a "
          "preview comes first). The pages are fetched in the background.</p>";
  if (!file_message.empty()) html += "<p class=\"error\">" + file_message + "</p>";
  html += "<form method=\"post\" action=\"/import/file\" enctype=\"multipart/form-data\">" + _csrf_field() +
          "<input type=\"file\" name=\"file\"> <button type=\"submit\">upload</button></form>";
  html += FILE_PLACES;
  html += "<p><a href=\"/import/status\">import status</a></p>";
  html += "<h2>paste an export</h2><p>Paste the contents of a murelin export file (JSON).</p>";
  html += "<form method=\"post\" action=\"/import\">" + _csrf_field() +
          "<textarea name=\"data\" rows=\"12\" cols=\"60\" placeholder='[{\"url\": \"...\", \"note\": \"...\"}]'>"
          "</textarea><br><br><button type=\"submit\">import</button></form>";
  html += "<p>" + paste_message + "</p><a href=\"/pages\">back</a>";
  return _respond(html);
}

}  // namespace

Response handle_import_form(const std::string& msg) { return import_page("", msg); }

Response handle_import_file_form(const std::string& msg) { return import_page(msg, ""); }

Response handle_import_submit(const FormFields& body) {
  const std::string raw = strip_text(body.first("data", ""));
  if (raw.empty()) return handle_import_form("Paste JSON data.");
  Value entries;
  try {
    entries = parse_json(raw);
  } catch (const JsonError&) {
    return handle_import_form("Invalid JSON.");
  }
  if (!entries.is_list()) return handle_import_form("Expected a JSON array.");
  if (entries.as_list().size() > MAX_IMPORT) return handle_import_form("Too many entries. Maximum is 100.");

  std::int64_t imported = 0, errors = 0;
  for (const Value& entry : entries.as_list()) {
    std::string url, note;
    if (!entry.is_map() || !entry_text(entry, "url", &url) || !entry_text(entry, "note", &note)) {
      ++errors;
      continue;
    }
    if (url.empty()) continue;
    try {
      db::index_url(url, note);
      ++imported;
    } catch (const std::exception&) {
      ++errors;
    }
  }
  return handle_import_form("Imported " + counted(imported, "page", "pages") + ". " + counted(errors, "error", "errors") +
                            ".");
}

}  // namespace murelin::handlers
