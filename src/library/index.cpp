#include "library/index.h"

#include "base/utf8.h"
#include "semantic/embeddings.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/link_store.h"
#include "store/page_store.h"
#include "store/readable_copy_store.h"
#include "store/settings.h"
#include "store/time_text.h"

namespace murelin::db {

std::string index_url(const std::string& url_text, const std::string& note, const std::string& reticulum_dest) {
  const std::string url = clean_url(url_text);
  return store_fetched_page(url, fetch_page(url), note, reticulum_dest);
}

std::int64_t write_fetched_page(Connection& db, const std::string& url, const PageContent& page, const std::string& note,
                                const std::string& reticulum_dest) {
  const std::string summary = count_code_points(page.description) > MIN_SUMMARY_CHARS ? page.description : "";
  const std::int64_t page_id =
      save_fetched_page(db, url, page.title, page.body, note, local_timestamp(), summary, reticulum_dest);
  replace_page_links(db, page_id, page.links);
  save_readable_copy(db, page_id, page.readable);
  return page_id;
}

std::string store_fetched_page(const std::string& url, const PageContent& page, const std::string& note,
                               const std::string& reticulum_dest) {
  store_fetched_page_with(url, page, note, reticulum_dest, {});
  return page.title;
}

std::int64_t store_fetched_page_with(const std::string& url, const PageContent& page, const std::string& note,
                                     const std::string& reticulum_dest, const AlsoWrite& also_write) {
  PooledConnection db = get_db();
  std::int64_t page_id;
  {
    // The write lock from the start: with other writers about, a transaction that only later
    // turns into a write can be refused at once instead of waiting its turn.
    Transaction transaction(*db, /*immediate=*/true);
    page_id = write_fetched_page(*db, url, page, note, reticulum_dest);
    if (also_write) also_write(*db, page_id);
    transaction.commit();
  }

  if (settings::is_on(settings::SEMANTIC_SEARCH)) {
    try {
      embeddings::store_embeddings(page_id, page.title, page.body, *db);
    } catch (...) {
      // Semantic search is optional: the page is stored and found by full-text search.
      try {
        if (db->in_transaction()) db->rollback();
      } catch (...) {
      }
    }
  }
  return page_id;
}

}  // namespace murelin::db
