// GET /api/search from a mesh peer: the local ranking, cut to what a slow radio link carries
// well (see pages/shared_search.h).
#include "pages/shared_search.h"

#include <cstdint>
#include <exception>
#include <string>

#include "base/integer_text.h"
#include "base/text.h"
#include "base/utf8.h"
#include "pages/page_text.h"
#include "pages/search_results.h"
#include "store/db.h"
#include "store/settings.h"
#include "web/json.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

// Written as a character of its own and not three dots, so that it uses up one place of the
// character limit in cut_passage.
constexpr const char* ELLIPSIS = "\u2026";

// The cap doubles as the default: parse_int leaves limit alone when the text is missing or not a
// number. "0" gives 1, "50" gives 10 and "abc" gives 10. The clamping is done on the signed value,
// because a negative one cast to size_t would become huge.
std::size_t requested_limit(const FormFields& query) {
  std::int64_t limit = static_cast<std::int64_t>(MAX_SHARED_RESULTS);
  std::int64_t given = 0;
  if (parse_int(std::string(trim(query.first("limit", ""))), &given)) limit = given;
  if (limit < 1) limit = 1;
  if (limit > static_cast<std::int64_t>(MAX_SHARED_RESULTS)) limit = static_cast<std::int64_t>(MAX_SHARED_RESULTS);
  return static_cast<std::size_t>(limit);
}

Response error(const std::string& reason, int status) { return _json_response(Map{{"error", reason}}, status); }

}  // namespace

// Counts code points over all parts first, so a passage that fits comes back unchanged. Otherwise
// parts are copied until the room is used up. With "abc" unmarked, "def" marked and max_chars 5,
// room starts at 4: "abc" leaves 1, "d" is kept as marked, and the ellipsis makes 5.
Passage cut_passage(const Passage& passage, std::size_t max_chars) {
  std::size_t total = 0;
  for (const PassagePart& part : passage) total += count_code_points(part.text);
  if (total <= max_chars) return passage;
  Passage cut;
  std::size_t room = max_chars == 0 ? 0 : max_chars - 1;  // one character for the ellipsis
  for (const PassagePart& part : passage) {
    if (room == 0) break;
    const std::string_view kept = first_code_points(part.text, room);
    room -= count_code_points(kept);
    cut.push_back({std::string(kept), part.marked});
  }
  if (max_chars > 0) {
    // The ellipsis is no matched word, so it joins a last part that is unmarked but gets a part of
    // its own after a marked one, or when nothing was kept (max_chars 1).
    if (!cut.empty() && !cut.back().marked) {
      cut.back().text += ELLIPSIS;
    } else {
      cut.push_back({ELLIPSIS, false});
    }
  }
  return cut;
}

Value passage_runs(const Passage& passage) {
  // The empty first text holds the unmarked place, so a passage that starts with a match gives
  // ["", "word"]. Neighbouring parts with the same mark are joined, since a second entry would
  // flip the meaning of all that follow.
  List runs{std::string()};
  for (const PassagePart& part : passage) {
    // Even positions hold unmarked text, odd ones marked text.
    const bool at_marked = runs.size() % 2 == 0;
    if (part.marked == at_marked) {
      runs.back() = Value(runs.back().as_text() + part.text);
    } else {
      runs.emplace_back(part.text);
    }
  }
  return runs;
}

Response handle_shared_search(const FormFields& query) {
  if (!settings::is_on(settings::SHARE_SEARCH)) return error("search sharing disabled", 403);
  const std::string q = strip_text(query.first("q"));
  if (q.empty()) return error("Missing query: pass the search text as q.", 400);
  if (count_code_points(q) > MAX_SHARED_QUERY) {
    return error("Query too long: at most " + std::to_string(MAX_SHARED_QUERY) + " characters.", 400);
  }
  const std::size_t limit = requested_limit(query);
  try {
    SearchResults found;
    {
      // The inner block gives the connection back before the results are cut and turned into JSON.
      db::PooledConnection db = db::get_db();
      found = find_search_results(q, 1, *db);
    }
    List results;
    // The body as it grows: a result that would take it past the bound ends the list.
    std::size_t size = to_json(Map{{"results", List{}}}).size();
    for (const SearchResult& result : found.results) {
      if (results.size() >= limit) break;
      Value item = Map{{"url", result.page.url},
                       {"title", std::string(first_code_points(result.page.title, MAX_SHARED_TITLE))},
                       {"passage", passage_runs(cut_passage(result.passage, MAX_SHARED_PASSAGE))}};
      // Measured on the finished JSON, so quotes, escapes and multi-byte characters count; the 1
      // is the comma before each item but the first. At size 3500, an item of 83 bytes still fits
      // (3584) and one of 84 ends the list.
      const std::size_t item_size = to_json(item).size() + (results.empty() ? 0 : 1);
      if (size + item_size > MAX_SHARED_BODY) break;
      size += item_size;
      results.push_back(std::move(item));
    }
    return _json_response(Map{{"results", std::move(results)}});
  } catch (const std::exception& failure) {
    return error(std::string("Search failed: ") + failure.what(), 500);
  }
}

}  // namespace murelin::handlers
