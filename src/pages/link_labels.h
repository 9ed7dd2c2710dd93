// A lower-cased copy of every stored link label, kept in memory so that the trusted-sites
// section of the search page need not read the whole links table on every search.
//
// The copy is derived data, brought up to date from the links table at the start of each
// lookup, and relies on two facts of the table: link ids only grow (AUTOINCREMENT), so rows
// above the largest copied id are the new ones; and links are never updated in place
// (re-indexing a page deletes its links and inserts new ones), so a copied label stays right
// for as long as its row exists. Deleted rows linger in the copy until it is rebuilt; callers
// read each matching link's row and skip those that are gone.
//
// Process-wide; guarded by its own lock (held for a whole lookup). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/sqlite.h"

namespace murelin::handlers {

// A link whose lower-cased label holds one of the words.
struct LabelMatch {
  std::int64_t link_id = 0;
  std::int64_t page_id = 0;
};

// Calls visit for each link, in ascending link id, whose lower-cased label contains one of
// words (non-empty, already lower-cased) as a substring, until visit returns false. Links
// deleted since they were copied may be visited too: the caller looks each one up. Reads and
// refreshes through db (the caller's connection, not committed or returned, holding no uncommitted
// change to the links table). Throws on a
// storage failure.
void for_each_label_match(const std::vector<std::string>& words, db::Connection& db,
                          const std::function<bool(const LabelMatch&)>& visit);

}  // namespace murelin::handlers
