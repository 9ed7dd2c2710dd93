// The link store: the links found on saved pages, written by page indexing and read by the
// search page's "trusted sites" section.
//
// Every function works on the caller's connection and never returns, closes or commits it.
// Failures (SqliteError) go to the caller. A connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "store/extract.h"
#include "store/sqlite.h"

namespace murelin::db {

// Replaces the page's links by links, in their order (ids grow in that order), without
// committing.
void replace_page_links(Connection& db, std::int64_t page_id, const std::vector<Link>& links);

// Calls visit for every link whose id is above after_id, in id order. The label view is valid
// only during the call (it points into SQLite's row buffer; a NULL label reads as empty).
void for_each_link_after(Connection& db, std::int64_t after_id,
                         const std::function<void(std::int64_t link_id, std::int64_t page_id, std::string_view label)>& visit);
// The largest link id (0 without links), and the number of links.
std::int64_t max_link_id(Connection& db);
std::int64_t count_links(Connection& db);

struct LinkRow {
  std::string url;
  std::string label;
};

// Looks up links and the titles of their pages one by one, with statements prepared once: a
// search may look up many links before it has taken enough. Borrows the connection, which must
// outlive it; not copyable.
class LinkLookup {
 public:
  explicit LinkLookup(Connection& db);
  LinkLookup(const LinkLookup&) = delete;
  LinkLookup& operator=(const LinkLookup&) = delete;

  std::optional<LinkRow> link(std::int64_t link_id);
  std::optional<std::string> page_title(std::int64_t page_id);

 private:
  Statement link_;
  Statement title_;
};

}  // namespace murelin::db
