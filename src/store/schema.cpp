// init_db: the schema, its triggers and indexes, and the upgrade steps from older layouts.
#include <ctime>
#include <filesystem>
#include <algorithm>

#include "store/db.h"
#include "store/time_text.h"

namespace murelin::db {

namespace {

const char* const CREATE_TABLES = R"SQL(
CREATE TABLE IF NOT EXISTS pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT UNIQUE NOT NULL,
    title TEXT,
    body TEXT,
    note TEXT DEFAULT '',
    last_modified TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now')),
    reticulum_dest TEXT DEFAULT ''
);
CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5(
    title, body, url, note, content=pages, content_rowid=id
);
CREATE TABLE IF NOT EXISTS links (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    label TEXT,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE IF NOT EXISTS subscriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dest_hash TEXT UNIQUE NOT NULL,
    name TEXT DEFAULT '',
    auto_sync INTEGER DEFAULT 0,
    last_sync TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS remote_pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    subscription_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    title TEXT,
    note TEXT DEFAULT '',
    tags TEXT DEFAULT '',
    FOREIGN KEY (subscription_id) REFERENCES subscriptions(id) ON DELETE CASCADE,
    UNIQUE(subscription_id, url)
);
-- Subscriptions whose peer refused to be searched (a 403 to a search); a sync whose answer
-- says the peer shares search removes the row.
CREATE TABLE IF NOT EXISTS search_refusals (
    subscription_id INTEGER PRIMARY KEY,
    FOREIGN KEY (subscription_id) REFERENCES subscriptions(id) ON DELETE CASCADE
);
CREATE VIRTUAL TABLE IF NOT EXISTS remote_pages_fts USING fts5(
    title, url, note, content=remote_pages, content_rowid=id
);
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL
);
CREATE TABLE IF NOT EXISTS page_tags (
    page_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (page_id, tag_id),
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
)SQL";

const char* const CREATE_TRIGGERS = R"SQL(
CREATE TRIGGER IF NOT EXISTS pages_ai AFTER INSERT ON pages BEGIN
    INSERT INTO pages_fts(rowid, title, body, url, note)
    VALUES (new.id, new.title, new.body, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS pages_ad AFTER DELETE ON pages BEGIN
    INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note)
    VALUES ('delete', old.id, old.title, old.body, old.url, old.note);
END;
CREATE TRIGGER IF NOT EXISTS pages_au AFTER UPDATE ON pages BEGIN
    INSERT INTO pages_fts(pages_fts, rowid, title, body, url, note)
    VALUES ('delete', old.id, old.title, old.body, old.url, old.note);
    INSERT INTO pages_fts(rowid, title, body, url, note)
    VALUES (new.id, new.title, new.body, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_ai AFTER INSERT ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(rowid, title, url, note)
    VALUES (new.id, new.title, new.url, new.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_ad AFTER DELETE ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note)
    VALUES ('delete', old.id, old.title, old.url, old.note);
END;
CREATE TRIGGER IF NOT EXISTS remote_pages_au AFTER UPDATE ON remote_pages BEGIN
    INSERT INTO remote_pages_fts(remote_pages_fts, rowid, title, url, note)
    VALUES ('delete', old.id, old.title, old.url, old.note);
    INSERT INTO remote_pages_fts(rowid, title, url, note)
    VALUES (new.id, new.title, new.url, new.note);
END;
)SQL";

const char* const CREATE_CHUNKS = R"SQL(
CREATE TABLE IF NOT EXISTS chunks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    page_id INTEGER,
    remote_page_id INTEGER,
    chunk_index INTEGER NOT NULL,
    chunk_text TEXT NOT NULL,
    embedding BLOB NOT NULL,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE,
    FOREIGN KEY (remote_page_id) REFERENCES remote_pages(id) ON DELETE CASCADE
);
)SQL";

// The queue of background imports. A job keeps the name of the file it came from and the tag
// its pages get (both '' when there is none), and for a history the preview's upload id. An entry's state is 'queued', 'running', 'done' or
// 'failed'; saved is 1 when the entry stored a page (fetched, or kept by hand after a failure).
const char* const CREATE_IMPORT_QUEUE = R"SQL(
CREATE TABLE IF NOT EXISTS import_jobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    kind TEXT NOT NULL,
    created TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%S','now')),
    finished TEXT,
    file_name TEXT NOT NULL DEFAULT '',
    tag TEXT NOT NULL DEFAULT '',
    upload_id TEXT
);
CREATE TABLE IF NOT EXISTS import_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    job_id INTEGER NOT NULL,
    url TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    tags TEXT NOT NULL DEFAULT '',
    keep_on_failure INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'queued',
    reason TEXT NOT NULL DEFAULT '',
    saved INTEGER NOT NULL DEFAULT 0,
    ended REAL,
    FOREIGN KEY (job_id) REFERENCES import_jobs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_import_entries_job_state ON import_entries(job_id, state);
)SQL";

// Browser histories uploaded and shown as a preview, kept until the user confirms the import
// (or for a day). id is a random name the preview form carries; csrf_hash is the SHA-256 of the
// form's CSRF token, so only the browser that uploaded can confirm; pages is the merged history
// in its text form.
const char* const CREATE_HISTORY_UPLOADS = R"SQL(
CREATE TABLE IF NOT EXISTS history_uploads (
    id TEXT PRIMARY KEY,
    csrf_hash TEXT NOT NULL,
    browser TEXT NOT NULL,
    left_out INTEGER NOT NULL DEFAULT 0,
    created REAL NOT NULL DEFAULT (julianday('now')),
    pages TEXT NOT NULL,
    file_name TEXT NOT NULL DEFAULT ''
);
)SQL";

// Link checks. A check covers the pages saved when it started (ids up to last_page_id) and is
// resumed after a stop with those that have no result of it yet. link_health keeps each page's
// latest result: state is 'ok', 'moved', 'gone', 'blocked' or 'failed'; final_url is the
// canonical URL a moved page answers at; detail says why for the other states; checked is the
// time of the check. network_down is the time a check stopped because no site answered (the
// machine seemed offline); such a check waits, unfinished, until it is started again.
const char* const CREATE_LINK_HEALTH = R"SQL(
CREATE TABLE IF NOT EXISTS link_checks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    last_page_id INTEGER NOT NULL,
    started TEXT NOT NULL,
    finished TEXT,
    network_down TEXT
);
CREATE TABLE IF NOT EXISTS link_health (
    page_id INTEGER PRIMARY KEY,
    check_id INTEGER NOT NULL,
    state TEXT NOT NULL,
    final_url TEXT NOT NULL DEFAULT '',
    detail TEXT NOT NULL DEFAULT '',
    checked TEXT NOT NULL,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_link_health_state ON link_health(state);
)SQL";

// The readable copy of a saved page (store/readable_copy.h): its markup, zstd-compressed. A
// page has at most one; a manual entry has none.
const char* const CREATE_READABLE_COPIES = R"SQL(
CREATE TABLE IF NOT EXISTS readable_copies (
    page_id INTEGER PRIMARY KEY,
    html BLOB NOT NULL,
    FOREIGN KEY (page_id) REFERENCES pages(id) ON DELETE CASCADE
);
)SQL";

// Signed-in browsers of the network listener (store/session_store.h): only a SHA-256 digest of
// each cookie value is kept, never the value itself. Times are seconds since the epoch.
const char* const CREATE_SESSIONS = R"SQL(
CREATE TABLE IF NOT EXISTS sessions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    digest TEXT UNIQUE NOT NULL,
    user_agent TEXT NOT NULL DEFAULT '',
    address TEXT NOT NULL DEFAULT '',
    created INTEGER NOT NULL,
    last_seen INTEGER NOT NULL
);
)SQL";

// API tokens (store/token_store.h): only the SHA-256 digest of each token is kept. A revoked
// token keeps its row with revoked_at set; revoked_at is empty while the token is live.
const char* const CREATE_API_TOKENS = R"SQL(
CREATE TABLE IF NOT EXISTS api_tokens (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    digest BLOB NOT NULL UNIQUE,
    read_only INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    last_used_at TEXT NOT NULL DEFAULT '',
    revoked_at TEXT NOT NULL DEFAULT ''
);
)SQL";

const char* const CREATE_INDEXES = R"SQL(
CREATE INDEX IF NOT EXISTS idx_chunks_page ON chunks(page_id);
CREATE INDEX IF NOT EXISTS idx_chunks_remote ON chunks(remote_page_id);
CREATE INDEX IF NOT EXISTS idx_chunks_page_idx ON chunks(page_id, chunk_index);
CREATE INDEX IF NOT EXISTS idx_pages_url ON pages(url);
CREATE INDEX IF NOT EXISTS idx_pages_modified ON pages(last_modified);
CREATE INDEX IF NOT EXISTS idx_page_tags_page ON page_tags(page_id);
CREATE INDEX IF NOT EXISTS idx_page_tags_tag ON page_tags(tag_id);
)SQL";

bool has(const std::vector<std::string>& columns, const char* name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

void upgrade(Connection& db) {
  auto subscriptions = db.column_names("subscriptions");
  if (has(subscriptions, "url") && !has(subscriptions, "dest_hash")) {
    db.exec("ALTER TABLE subscriptions RENAME COLUMN url TO dest_hash");
  }
  if (!has(db.column_names("remote_pages"), "tags")) {
    db.exec("ALTER TABLE remote_pages ADD COLUMN tags TEXT DEFAULT ''");
  }
  // One reading of the columns of pages serves the next three steps.
  const auto pages = db.column_names("pages");
  if (!has(pages, "last_modified")) {
    Transaction tx(db);
    db.exec("ALTER TABLE pages ADD COLUMN last_modified TEXT DEFAULT ''");
    db.execute("UPDATE pages SET last_modified = ? WHERE last_modified = ''", utc_timestamp());
    tx.commit();
  }
  if (!has(pages, "summary")) {
    db.exec("ALTER TABLE pages ADD COLUMN summary TEXT DEFAULT ''");
  }
  if (!has(pages, "reticulum_dest")) {
    db.exec("ALTER TABLE pages ADD COLUMN reticulum_dest TEXT DEFAULT ''");
  }
}

bool table_exists(Connection& db, const char* name) {
  return db.query_int("SELECT count(*) FROM sqlite_master WHERE name = ?", name).value_or(0) > 0;
}

}  // namespace

void init_db() {
  std::filesystem::create_directories(data_dir());
  Connection db(database_path().string());
  const bool had_pages_fts = table_exists(db, "pages_fts");
  const bool had_remote_fts = table_exists(db, "remote_pages_fts");
  db.exec(CREATE_TABLES);
  // A database from before the full-text tables holds rows the new index has never seen; the
  // update triggers would then ask it to delete entries it lacks, which corrupts it. Indexing
  // the existing rows first keeps the index equal to its content table.
  if (!had_pages_fts) db.exec("INSERT INTO pages_fts(pages_fts) VALUES ('rebuild')");
  if (!had_remote_fts) db.exec("INSERT INTO remote_pages_fts(remote_pages_fts) VALUES ('rebuild')");
  db.exec(CREATE_TRIGGERS);
  upgrade(db);
  db.exec(CREATE_CHUNKS);
  db.exec(CREATE_IMPORT_QUEUE);
  // ended: when an entry ended (julianday), for the import's pace.
  if (!has(db.column_names("import_entries"), "ended")) db.exec("ALTER TABLE import_entries ADD COLUMN ended REAL");
  // What the status page names a job by (file name, tag), and the history preview it was
  // confirmed from, so that confirming that preview again leads to the job.
  for (const char* column : {"file_name TEXT NOT NULL DEFAULT ''", "tag TEXT NOT NULL DEFAULT ''", "upload_id TEXT"}) {
    const std::string name(column, std::string_view(column).find(' '));
    if (!has(db.column_names("import_jobs"), name.c_str())) db.exec(std::string("ALTER TABLE import_jobs ADD COLUMN ") + column);
  }
  db.exec(CREATE_HISTORY_UPLOADS);
  if (!has(db.column_names("history_uploads"), "file_name")) {
    db.exec("ALTER TABLE history_uploads ADD COLUMN file_name TEXT NOT NULL DEFAULT ''");
  }
  db.exec(CREATE_LINK_HEALTH);
  if (!has(db.column_names("link_checks"), "network_down")) {
    db.exec("ALTER TABLE link_checks ADD COLUMN network_down TEXT");
  }
  db.exec(CREATE_READABLE_COPIES);
  db.exec(CREATE_SESSIONS);
  db.exec(CREATE_API_TOKENS);
  db.exec(CREATE_INDEXES);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec("PRAGMA cache_size=-64000");
  db.commit();
}

}  // namespace murelin::db
