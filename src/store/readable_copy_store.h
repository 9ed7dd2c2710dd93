// The readable copies of saved pages (readable_copy.h), one per page at most, kept compressed
// (compressed_text.h) in the table readable_copies. A copy goes with its page: deleting the page
// deletes it (foreign key, ON DELETE CASCADE).
//
// Every function works on the caller's connection without committing it (the caller commits),
// and passes SqliteError on. No state of its own; a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/page_store.h"
#include "store/sqlite.h"

namespace murelin::db {

// Stores html as the copy of the page, replacing the one it had; an empty html removes the
// page's copy (a page saved again without text to read keeps no stale one). Throws SqliteError
// (a foreign-key failure) when no page has that id.
void save_readable_copy(Connection& db, std::int64_t page_id, std::string_view html);

// Stores html as the copy of a page that has none; a page that got a copy meanwhile (saved
// again through the add form while a background fetch was under way) keeps it, being newer.
// Throws as save_readable_copy.
void save_readable_copy_if_missing(Connection& db, std::int64_t page_id, std::string_view html);

// The page's copy; nullopt when it has none (or the stored one cannot be read back).
std::optional<std::string> find_readable_copy(Connection& db, std::int64_t page_id);

// Pages that have a copy.
std::int64_t count_pages_with_readable_copy(Connection& db);

// The pages without a copy whose id is above after_id, by id ascending, at most limit.
std::vector<PageAddress> list_pages_without_readable_copy(Connection& db, std::int64_t after_id, std::int64_t limit);
// How many pages without a copy have an id above after_id.
std::int64_t count_pages_without_readable_copy(Connection& db, std::int64_t after_id);

}  // namespace murelin::db
