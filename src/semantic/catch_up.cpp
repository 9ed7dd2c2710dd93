/*
 * Gives embeddings to stored pages and remote entries that have no chunk row, and tries failed
 * pages again. For a batch of saved pages the texts are read first, embedded with no transaction
 * open, checked again and written in one transaction, and added to the vector index only after the
 * commit. The outcome for a page goes into the process-wide retry record, from which
 * retry_failed_pages later takes the pages that are due.
 */
#include "semantic/catch_up.h"

#include <exception>
#include <string>
#include <vector>

#include "semantic/embed_retries.h"
#include "semantic/embeddings.h"
#include "semantic/page_embeddings.h"

namespace murelin::embeddings {

std::size_t embed_pages_without_chunks(db::Connection& db, std::int64_t* after, std::size_t limit,
                                       std::size_t* chunks_written) {
  struct Page {
    std::int64_t id;
    std::string title, body;
    PageEmbeddings embeddings;
  };
  std::vector<Page> pages;
  {
    // The block ends the read statement before the slow embedding starts.
    auto stmt = db.prepare(
        "SELECT p.id, p.title, p.body FROM pages p WHERE p.id > ? AND NOT EXISTS "
        "(SELECT 1 FROM chunks c WHERE c.page_id = p.id) ORDER BY p.id LIMIT ?");
    stmt.bind_all(*after, static_cast<std::int64_t>(limit));
    while (stmt.step()) pages.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_text(2), {}});
  }
  // An empty batch leaves *after as it was. Otherwise the cursor moves before anything is
  // embedded, so a page that fails below is not read again in this pass.
  if (pages.empty()) return 0;
  *after = pages.back().id;
  // The slow part, without any transaction open: other writers go on meanwhile.
  std::vector<Page*> embedded;
  for (Page& page : pages) {
    try {
      // The background session: the searches' query embeddings keep the shared one's threads.
      page.embeddings = embed_page(page.title, page.body, /*background=*/true);
      if (!page.embeddings.chunks.empty()) {
        // The pointer stays valid because pages no longer grows after the read.
        embedded.push_back(&page);
      } else {
        page_embed_retries().succeeded(page.id);  // nothing to embed is no failure
      }
    } catch (const std::exception& e) {
      // This page stays without chunks; the background embedder tries it again later.
      page_embed_retries().failed(page.id, e.what());
    }
  }
  // The count of pages looked at, not 0: a 0 would tell the caller that nothing is left above the
  // cursor, though here the whole batch merely yielded no chunks.
  if (embedded.empty()) return pages.size();
  // Immediate takes SQLite's write lock at once, so no other connection can change a page between
  // the check below and the write of its chunks.
  db::Transaction transaction(db, /*immediate=*/true);
  std::vector<const PageEmbeddings*> written;
  auto unchanged = db.prepare(
      "SELECT 1 FROM pages p WHERE p.id = ? AND p.title = ? AND p.body = ? AND NOT EXISTS "
      "(SELECT 1 FROM chunks c WHERE c.page_id = p.id)");
  for (Page* page : embedded) {
    unchanged.reset();
    unchanged.bind_all(page->id, page->title, page->body);
    if (!unchanged.step()) continue;
    unchanged.reset();
    write_page_embeddings(page->id, page->embeddings, db);
    written.push_back(&page->embeddings);
    page_embed_retries().succeeded(page->id);
  }
  unchanged.reset();
  transaction.commit();
  // The index comes after the commit, so it never receives ids of rows that were rolled back. The
  // ids were filled in by write_page_embeddings.
  for (const PageEmbeddings* embeddings : written) {
    // One page at a time: a search waits for the index lock at most one page's additions.
    index_page_embeddings(*embeddings);
    if (chunks_written) *chunks_written += embeddings->chunk_ids.size();
  }
  return pages.size();
}

// Pages whose text yields no chunk stay in this count, so it need not reach 0 after a full pass.
std::int64_t count_pages_without_chunks(db::Connection& db) {
  return db
      .query_int("SELECT COUNT(*) FROM pages p WHERE NOT EXISTS (SELECT 1 FROM chunks c WHERE c.page_id = p.id)")
      .value_or(0);
}

std::size_t retry_failed_pages(db::Connection& db, const std::function<bool()>& stop) {
  std::size_t tried = 0;
  // due() returns a copy of the ids, so the record may change inside the loop, and a page that
  // fails again is not met twice in one call.
  for (std::int64_t id : page_embed_retries().due()) {
    if (stop && stop()) break;
    std::string title, body;
    {
      auto stmt = db.prepare("SELECT title, body FROM pages WHERE id = ?");
      stmt.bind_all(id);
      if (!stmt.step()) {
        page_embed_retries().succeeded(id);  // deleted meanwhile
        continue;
      }
      title = stmt.column_text(0);
      body = stmt.column_text(1);
    }
    ++tried;
    try {
      store_embeddings(id, title, body, db);  // records the outcome
    } catch (const std::exception&) {
      // write_and_commit rolls back only a transaction it began itself; one still open is ended
      // here so the next page does not start inside it.
      if (db.in_transaction()) db.rollback();
    }
  }
  return tried;
}

std::size_t embed_entries_without_chunks(db::Connection& db, std::int64_t* after, std::size_t limit) {
  std::vector<RemoteEntryText> entries;
  {
    auto stmt = db.prepare(
        "SELECT rp.id, rp.title, rp.note FROM remote_pages rp WHERE rp.id > ? AND NOT EXISTS "
        "(SELECT 1 FROM chunks c WHERE c.remote_page_id = rp.id) ORDER BY rp.id LIMIT ?");
    stmt.bind_all(*after, static_cast<std::int64_t>(limit));
    while (stmt.step()) entries.push_back({stmt.column_int(0), stmt.column_text(1), stmt.column_text(2)});
  }
  if (entries.empty()) return 0;
  *after = entries.back().remote_page_id;
  // Blank or failed entries are passed over in there, so the count returned below is of entries
  // read, not stored.
  store_remote_embeddings_batch(entries, db);
  return entries.size();
}

}  // namespace murelin::embeddings
