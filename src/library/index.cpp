#include "library/index.h"

#include "semantic/embeddings.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/time_text.h"
#include "store/utf8_text.h"

namespace murelin::db {

std::string index_url(const std::string& url_text, const std::string& note, const std::string& reticulum_dest) {
  const std::string url = clean_url(url_text);
  PageContent page = fetch_page(url);
  const std::string summary = count_code_points(page.description) > MIN_SUMMARY_CHARS ? page.description : "";

  PooledConnection db = get_db();
  const std::string now = local_timestamp();
  std::int64_t page_id;
  {
    Transaction transaction(*db);
    db->execute(
        "INSERT INTO pages (url, title, body, note, last_modified, summary, reticulum_dest) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(url) DO UPDATE SET title=excluded.title, "
        "body=excluded.body, note=excluded.note, last_modified=excluded.last_modified, "
        "summary=excluded.summary, reticulum_dest=excluded.reticulum_dest",
        url, page.title, page.body, note, now, summary, reticulum_dest);
    page_id = db->query_int("SELECT id FROM pages WHERE url = ?", url).value();
    db->execute("DELETE FROM links WHERE page_id = ?", page_id);
    Statement insert_link = db->prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
    for (const Link& link : page.links) {
      insert_link.bind_all(page_id, link.href, link.label);
      insert_link.run();
      insert_link.reset();
    }
    transaction.commit();
  }

  if (get_setting("semantic_search", "1") == "1") {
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
  return page.title;
}

}  // namespace murelin::db
