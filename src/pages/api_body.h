// The JSON bodies of the page API (POST /api/pages, PATCH /api/pages/{id}), read from outside
// input into plain fields before anything is written. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace murelin::handlers {

// Largest API body taken; a larger one is answered 413.
inline constexpr std::size_t MAX_API_BODY_BYTES = 1024 * 1024;

// A body that cannot be used; what() is the reason for the client (answered 400): the parser's
// message with its line and column for malformed JSON, else which field is wrong.
class ApiBodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// POST /api/pages: {"url", "note"?, "tags"?, "title"?, "text"?}. Texts as sent (not trimmed);
// tags as comma-separated text, from a list of strings (joined with ",") or one string. A
// member that is null counts as absent; other members are ignored.
struct NewPageBody {
  std::string url, note, tags;
  std::optional<std::string> title, text;  // both present: a manual entry
};

// PATCH /api/pages/{id}: {"note"?, "tags"?, "title"?}; an absent (or null) member is left as it is.
struct PageChangesBody {
  std::optional<std::string> note, tags, title;
};

// Throw ApiBodyError for malformed JSON, a body that is not an object, or a member of the wrong
// type.
NewPageBody read_new_page_body(std::string_view json);
PageChangesBody read_page_changes_body(std::string_view json);

}  // namespace murelin::handlers
