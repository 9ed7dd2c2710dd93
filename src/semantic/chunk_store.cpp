// The chunk store: chunk rows with their vectors, kept in step with the vector index.
#include <algorithm>
#include <atomic>
#include <bit>
#include <exception>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "semantic/chunking.h"
#include "semantic/embed_retries.h"
#include "semantic/embeddings.h"
#include "semantic/page_embeddings.h"
#include "semantic/vector_index.h"
#include "store/db.h"

namespace murelin::embeddings {

namespace {

std::vector<std::uint8_t> blob_of_row(const Matrix& matrix, std::size_t row) {
  // Little-endian float32, as the machine stores them (x86-64 and arm64 are little-endian).
  static_assert(std::endian::native == std::endian::little);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(matrix.row(row));
  return std::vector<std::uint8_t>(bytes, bytes + DIMS * sizeof(float));
}

// Runs write() and commits db, whatever the caller had pending on it. A transaction begun here
// is rolled back when write() fails.
template <class Write>
void write_and_commit(db::Connection& db, Write write) {
  const bool began = !db.in_transaction();
  if (began) db.begin();
  try {
    write();
    db.commit();
  } catch (...) {
    if (began && db.in_transaction()) db.rollback();
    throw;
  }
}

// Runs of reindex_all under way in the process.
std::atomic<int>& reindexes_running() {
  static std::atomic<int> count{0};
  return count;
}

struct ReindexRunning {
  ReindexRunning() { ++reindexes_running(); }
  ~ReindexRunning() { --reindexes_running(); }
  ReindexRunning(const ReindexRunning&) = delete;
  ReindexRunning& operator=(const ReindexRunning&) = delete;
};

}  // namespace

bool reindex_running() { return reindexes_running().load() > 0; }

PageEmbeddings embed_page(const std::string& title, const std::string& body, bool background) {
  PageEmbeddings embeddings;
  embeddings.chunks = chunk_text(title, body);
  if (!embeddings.chunks.empty()) {
    embeddings.matrix = _decompress(background ? embed_with(_get_background_session(), embeddings.chunks)
                                               : embed(embeddings.chunks));
  }
  return embeddings;
}

void write_page_embeddings(std::int64_t page_id, PageEmbeddings& embeddings, db::Connection& db) {
  embeddings.chunk_ids.clear();
  if (embeddings.chunks.empty()) return;
  db.execute("DELETE FROM chunks WHERE page_id = ?", page_id);
  auto insert = db.prepare(
      "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (?, NULL, ?, ?, ?)");
  for (std::size_t i = 0; i < embeddings.chunks.size(); ++i) {
    insert.reset();
    insert.bind_all(page_id, static_cast<std::int64_t>(i), embeddings.chunks[i], blob_of_row(embeddings.matrix, i));
    insert.run();
    embeddings.chunk_ids.push_back(db.last_insert_rowid());
  }
}

void index_page_embeddings(const PageEmbeddings& embeddings) {
  if (!embeddings.chunk_ids.empty()) _add_to_index(embeddings.chunk_ids, embeddings.matrix);
}

void store_embeddings(std::int64_t page_id, const std::string& title, const std::string& body, db::Connection& db) {
  // Whether the model was there before: a failure without it is the model's (the background
  // embedder catches up once it is loaded), a failure with it is the page's, tried again later.
  const bool model_was_loaded = model_loaded();
  try {
    PageEmbeddings embeddings = embed_page(title, body);
    if (embeddings.chunks.empty()) {
      page_embed_retries().succeeded(page_id);  // nothing to embed is no failure
      return;
    }
    write_and_commit(db, [&] { write_page_embeddings(page_id, embeddings, db); });
    page_embed_retries().succeeded(page_id);
    index_page_embeddings(embeddings);
  } catch (const std::exception& e) {
    if (model_was_loaded) page_embed_retries().failed(page_id, e.what());
    throw;
  }
}

void store_remote_embeddings(std::int64_t remote_page_id, const std::string& title, const std::string& note,
                             db::Connection& db) {
  std::string text = !note.empty() ? title + ": " + note : title;
  if (is_blank(text)) return;
  Matrix matrix = _decompress(embed({text}));
  std::int64_t new_id = 0;
  write_and_commit(db, [&] {
    db.execute("DELETE FROM chunks WHERE remote_page_id = ?", remote_page_id);
    db.execute(
        "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (NULL, ?, 0, ?, ?)",
        remote_page_id, text, blob_of_row(matrix, 0));
    new_id = db.last_insert_rowid();
  });
  _add_to_index({new_id}, matrix);
}

std::size_t store_remote_embeddings_batch(const std::vector<RemoteEntryText>& entries, db::Connection& db) {
  std::vector<std::pair<const RemoteEntryText*, std::string>> texts;
  for (const auto& entry : entries) {
    std::string text = !entry.note.empty() ? entry.title + ": " + entry.note : entry.title;
    if (!is_blank(text)) texts.emplace_back(&entry, std::move(text));
  }
  std::size_t stored = 0;
  for (std::size_t from = 0; from < texts.size(); from += EMBED_BATCH) {
    const std::size_t count = std::min(EMBED_BATCH, texts.size() - from);
    try {
      std::vector<std::string> run;
      for (std::size_t i = from; i < from + count; ++i) run.push_back(texts[i].second);
      Matrix matrix = _decompress(embed(run));
      std::vector<std::int64_t> new_ids;
      write_and_commit(db, [&] {
        for (std::size_t i = 0; i < count; ++i) {
          const auto& [entry, text] = texts[from + i];
          db.execute("DELETE FROM chunks WHERE remote_page_id = ?", entry->remote_page_id);
          db.execute(
              "INSERT INTO chunks (page_id, remote_page_id, chunk_index, chunk_text, embedding) VALUES (NULL, ?, 0, ?, ?)",
              entry->remote_page_id, text, blob_of_row(matrix, i));
          new_ids.push_back(db.last_insert_rowid());
        }
      });
      _add_to_index(new_ids, matrix);
      stored += count;
    } catch (const std::exception&) {
      // One entry's failure must not cost the others their vectors: retry them one at a time.
      for (std::size_t i = from; i < from + count; ++i) {
        try {
          const RemoteEntryText& entry = *texts[i].first;
          store_remote_embeddings(entry.remote_page_id, entry.title, entry.note, db);
          ++stored;
        } catch (const std::exception&) {
        }
      }
    }
  }
  return stored;
}

void reindex_all(db::Connection* db, const ProgressCallback& progress_callback) {
  ReindexRunning running;
  std::optional<db::PooledConnection> borrowed;
  if (!db) {
    borrowed.emplace(db::get_db());
    db = &borrowed->get();
  }
  // The model first: when it cannot be loaded (files missing, or there but unreadable) the
  // stored vectors stay, and with them the search by meaning that works today.
  _get_session();
  write_and_commit(*db, [&] { db->execute("DELETE FROM chunks"); });

  // Ids first: each page is read and stored on its own, so no read statement stays open across
  // the commits of the store operations, and memory holds one page at a time.
  auto ids_of = [&](const char* sql) {
    std::vector<std::int64_t> ids;
    auto stmt = db->prepare(sql);
    while (stmt.step()) ids.push_back(stmt.column_int(0));
    return ids;
  };
  const auto page_ids = ids_of("SELECT p.id FROM pages p ORDER BY p.id");
  const auto total = static_cast<std::int64_t>(page_ids.size());
  std::int64_t done = 0;
  for (std::int64_t id : page_ids) {
    auto stmt = db->prepare("SELECT p.title, p.body FROM pages p WHERE p.id = ?");
    stmt.bind_all(id);
    if (stmt.step()) {
      std::string title = stmt.column_text(0);
      std::string body = stmt.column_text(1);
      stmt.reset();
      store_embeddings(id, title, body, *db);
    }
    ++done;
    if (progress_callback) progress_callback(done, total);
  }
  for (std::int64_t id : ids_of("SELECT rp.id FROM remote_pages rp ORDER BY rp.id")) {
    auto stmt = db->prepare("SELECT rp.title, rp.note FROM remote_pages rp WHERE rp.id = ?");
    stmt.bind_all(id);
    if (!stmt.step()) continue;
    std::string title = stmt.column_text(0);
    std::string note = stmt.column_text(1);
    stmt.reset();
    store_remote_embeddings(id, title, note, *db);
  }
  build_index(db);
  page_embed_retries().clear();  // every page was embedded again
  _request_index_save();  // a reindex replaced every vector: write the file now
}

}  // namespace murelin::embeddings
