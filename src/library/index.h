// Saving a page by URL: canonical form, fetch and extraction, storage of page, full-text
// entry and links in one transaction, then the page's embeddings when semantic search is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "store/extract.h"
#include "store/sqlite.h"

namespace murelin::db {

// A description longer than this many characters becomes the page's summary.
inline constexpr std::size_t MIN_SUMMARY_CHARS = 20;

// Canonicalises url, fetches it (fetch_page), inserts the page or refreshes the stored page of
// the same canonical URL in place (same id, so its tags stay), replaces its links and its
// readable copy (readable_copy_store.h; a page without one loses a stale copy), commits,
// and, when the setting semantic_search (default "1") is "1", stores its embeddings; failures
// of that last step are ignored. Returns the page's title.
//
// Failures of canonicalisation and of fetching (ValueError and std::runtime_error, see
// fetch_page) are passed on before any database access: nothing is written and a stored page
// stays as it was. A database failure is passed on after the transaction is rolled back.
// Borrows one pooled connection and returns it on every path; no connection is held while the
// page is fetched. Callable from any thread.
std::string index_url(const std::string& url, const std::string& note = "", const std::string& reticulum_dest = "");

// The two halves of index_url, for callers that fetch on several threads but store one at a
// time: store_fetched_page saves what fetch_page gave for the canonical url exactly as
// index_url does after its fetch (and fails the same way). index_url(u, n, d) is
// store_fetched_page(clean_url(u), fetch_page(clean_url(u)), n, d).
std::string store_fetched_page(const std::string& canonical_url, const PageContent& page, const std::string& note,
                               const std::string& reticulum_dest = "");

// More writes for the transaction that stores a page: called with the connection and the
// page's id after the page's own writes, before the commit.
using AlsoWrite = std::function<void(Connection& db, std::int64_t page_id)>;

// store_fetched_page with also_write's writes (a page's tags, say) in the same transaction:
// when also_write throws, nothing of the page is written and the failure is passed on.
// Returns the page's id.
std::int64_t store_fetched_page_with(const std::string& canonical_url, const PageContent& page, const std::string& note,
                                     const std::string& reticulum_dest, const AlsoWrite& also_write);

// The writes of store_fetched_page (the page, refreshed in place when its canonical URL is
// stored, its links and its readable copy) on db inside the caller's transaction, without committing and without
// embeddings. Returns the page's id. Passes SqliteError on.
std::int64_t write_fetched_page(Connection& db, const std::string& canonical_url, const PageContent& page,
                                const std::string& note, const std::string& reticulum_dest = "");

}  // namespace murelin::db
