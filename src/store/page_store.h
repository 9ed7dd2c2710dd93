// The page store: the reads and writes of saved pages (and of their tags' counts) that the
// library pages, the sharing API and the ranking need, one function per question asked.
//
// Every function works on the connection the caller holds: it never returns, closes or commits
// it, and a write joins whatever transaction the caller has open (the caller commits).
// Failures (SqliteError) go to the caller. A connection is used by one thread at a time; the
// functions keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

// A saved page with the columns shown on the search and edit pages.
struct PageRecord {
  std::int64_t id = 0;
  std::string url, title, body, note, summary;
  // The saved time (timestamp text; empty when the column is NULL).
  std::string last_modified;
};

// A saved page as background work (a link check, a copy fetch) goes through them: which page,
// and where it lives.
struct PageAddress {
  std::int64_t id = 0;
  std::string url;
};

// A saved page as a line of a listing.
struct PageListing {
  std::int64_t id = 0;
  std::string url, title, note;
};

// A saved page as the site-list API shares it; title and note keep NULL apart from "".
struct SharedPage {
  std::int64_t id = 0;
  std::string url;
  std::optional<std::string> title, note;
  std::string last_modified;
};

// A saved page as an export entry; title and note keep NULL apart from "".
struct ExportedPage {
  std::string url;
  std::optional<std::string> title, note;
};

// A saved page as a bookmark file holds it: texts with NULL read as "", tags by name.
struct BookmarkedPage {
  std::int64_t id = 0;
  std::string url, title, note, last_modified;
  std::vector<std::string> tags;
};

// A tag with the number of pages that carry it.
struct TagCount {
  std::string name;
  std::int64_t pages = 0;
};

// --- counts ---
std::int64_t count_pages(Connection& db);
// Pages that have at least one stored chunk (and so an embedding).
std::int64_t count_pages_with_embeddings(Connection& db);
// Tags that at least one page carries.
std::int64_t count_used_tags(Connection& db);
std::int64_t count_pages_with_tag(Connection& db, const std::string& tag_name);

// --- finding pages ---
// Ids of the best full-text hits of an FTS5 expression, best first by BM25 weighted 10 (title),
// 1 (body), 5 (url), 3 (note), pages of equal score in ascending id; at most limit. An
// expression FTS5 refuses throws SqliteError.
std::vector<std::int64_t> find_page_ids_by_text(Connection& db, const std::string& fts_query, std::int64_t limit);
// The pages of ids in the order of ids; ids without a row are left out.
std::vector<PageRecord> find_pages_by_ids(Connection& db, const std::vector<std::int64_t>& ids);
std::optional<PageRecord> find_page(Connection& db, std::int64_t page_id);
std::optional<std::int64_t> find_page_id_by_url(Connection& db, const std::string& url);

// --- listings ---
// Newest first (by id), limit rows from offset.
std::vector<PageListing> list_pages_newest_first(Connection& db, std::int64_t limit, std::int64_t offset);
std::vector<PageListing> list_pages_with_tag(Connection& db, const std::string& tag_name, std::int64_t limit,
                                             std::int64_t offset);
// Every tag that a page carries, by name (byte order), with its page count.
std::vector<TagCount> list_tags_with_page_counts(Connection& db);
// The URLs of at most limit pages, in the table's own order.
std::vector<std::string> list_page_urls(Connection& db, std::int64_t limit);
// For sharing: the newest limit pages, or those changed after since (timestamps compare as text).
std::vector<SharedPage> list_pages_for_sharing(Connection& db, std::int64_t limit);
std::vector<SharedPage> list_pages_changed_since(Connection& db, const std::string& since, std::int64_t limit);
// For export: oldest first (by id), limit rows from offset.
std::vector<ExportedPage> list_pages_for_export(Connection& db, std::int64_t limit, std::int64_t offset);

// For the bookmark file: every page, oldest first (by id), with its tags ordered by name.
std::vector<BookmarkedPage> list_pages_with_tags(Connection& db);

// --- writes (no commit) ---
// Stores a fetched page under url: an existing page keeps its id (and with it its tags and
// chunks) and gets every new column, except that an empty note keeps the stored one. Returns the
// page's id.
std::int64_t save_fetched_page(Connection& db, const std::string& url, const std::string& title,
                               const std::string& body, const std::string& note, const std::string& last_modified,
                               const std::string& summary, const std::string& reticulum_dest);
// Stores a page typed in by hand under url: an existing page keeps its id, links, tags and
// reticulum_dest and gets the new texts (an empty note keeps the stored one). Returns the page's id.
std::int64_t save_manual_page(Connection& db, const std::string& url, const std::string& title,
                              const std::string& body, const std::string& note, const std::string& last_modified,
                              const std::string& summary);
void update_page_texts(Connection& db, std::int64_t page_id, const std::string& title, const std::string& summary,
                       const std::string& note);
// Deletes one page with its tag links and links (its chunks and full-text entry go with the
// row). Tags left without pages stay until the caller cleans them up.
void delete_page(Connection& db, std::int64_t page_id);

}  // namespace murelin::db
