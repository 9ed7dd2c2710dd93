// The tag store: a page's tags, read and replaced from the comma-separated text the user types.
//
// Tag names are trimmed of surrounding white space and lower-cased; inner spaces belong to the
// name. Each name exists once in the tags table; page_tags links pages and tags.
//
// Each operation either works on the caller's connection, inside the caller's transaction and
// without committing (the caller commits), or, without one, borrows a pooled connection for the
// call (and _set_page_tags commits before returning it). Failures (SqliteError, including the
// foreign-key failure for a page that does not exist) are passed on. Callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"
#include "store/tag_name.h"

namespace murelin::handlers {

// The page's tag names ordered by name (byte order); empty when it has none or does not exist.
std::vector<std::string> _get_page_tags(std::int64_t page_id, db::Connection& db);
std::vector<std::string> _get_page_tags(std::int64_t page_id);

// Replaces the page's tags by the names in tag_string (split at ","; empty pieces skipped;
// repeated names give one link). Tags the page loses stay in tags until _cleanup_orphaned_tags.
void _set_page_tags(std::int64_t page_id, const std::string& tag_string, db::Connection& db);
void _set_page_tags(std::int64_t page_id, const std::string& tag_string);

// Whether a page carries a tag of that exact (stored) name.
bool tag_in_use(const std::string& name, db::Connection& db);

// The ids of the pages that carry every one of names (stored names), newest first (highest id
// first), at most limit. Empty for an empty names.
std::vector<std::int64_t> find_page_ids_with_tags(const std::vector<std::string>& names, std::int64_t limit,
                                                  db::Connection& db);

// Deletes every tag that no page carries, on db, without committing.
void _cleanup_orphaned_tags(db::Connection& db);

}  // namespace murelin::handlers
