// The search that subscribers send over the mesh (GET /api/search from a peer): the local
// search's results, cut for a radio link. At most MAX_SHARED_RESULTS results, each its url,
// title and one passage of at most MAX_SHARED_PASSAGE characters with the matched words marked,
// in the order the local search ranks them; the whole JSON body at most MAX_SHARED_BODY bytes,
// so that the answer stays small on slow links.
//
// The answer: {"results": [{"url", "title", "passage"}, ...]}, where "passage" is a list of
// texts that alternate unmarked and marked, starting with an unmarked one (which may be
// empty): ["text before ", "word", " text after"].
#pragma once

#include <cstddef>

#include "pages/passage.h"
#include "web/messages.h"

namespace murelin::handlers {

inline constexpr std::size_t MAX_SHARED_RESULTS = 10;
inline constexpr std::size_t MAX_SHARED_PASSAGE = 200;  // characters, ellipses included
inline constexpr std::size_t MAX_SHARED_TITLE = 200;    // characters
inline constexpr std::size_t MAX_SHARED_QUERY = 200;    // characters
// Bytes of the JSON body; the response map around it stays under 4 KB.
inline constexpr std::size_t MAX_SHARED_BODY = 3584;

// The answer to a peer's search (query "q" and optional "limit", 1 to MAX_SHARED_RESULTS,
// MAX_SHARED_RESULTS when absent or not a number; out-of-range values are clamped).
//  - 403 {"error": "search sharing disabled"} while the setting share_search is off;
//  - 400 {"error": ...} for an empty query or one over MAX_SHARED_QUERY characters;
//  - 500 {"error": ...} when the search fails;
//  - otherwise 200 and the answer above. Results that would take the body past
//    MAX_SHARED_BODY are left off from the end.
// Nothing of the asker is kept. Runs on the mesh threads; thread-safe.
Response handle_shared_search(const FormFields& query);

// passage cut to at most max_chars characters (an ellipsis "\u2026" ending a cut one counts),
// its marks kept. Pure.
Passage cut_passage(const Passage& passage, std::size_t max_chars);

// The passage in the answer's alternating form.
Value passage_runs(const Passage& passage);

}  // namespace murelin::handlers
