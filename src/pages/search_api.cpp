// GET /api/search: the search page's results as JSON, for scripts and launchers. The results
// come from the same function as the page's (pages/search_results.h), so a query and page
// number give the same pages in the same order here and there.
#include <cstdint>
#include <exception>
#include <string>

#include "base/integer_text.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "pages/passage.h"
#include "pages/search_results.h"
#include "store/db.h"
#include "web/pagination.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

Value result_value(const SearchResult& result) {
  List tags;
  for (const std::string& tag : result.tags) tags.emplace_back(tag);
  return Map{{"id", result.page.id},
             {"url", result.page.url},
             {"title", result.page.title},
             {"summary", result.page.summary},
             {"note", result.page.note},
             {"tags", std::move(tags)},
             {"snippet", passage_text(result.passage)}};
}

}  // namespace

Response handle_api_search(const FormFields& query) {
  const std::string q = strip_text(query.first("q"));
  if (q.empty()) return _json_response(Map{{"error", "Missing query: pass the search text as q."}}, 400);
  // The search page forgives a malformed page number; a script is told, so that it does not
  // read page 1 again and again.
  std::int64_t asked_page = 1;
  if (query.contains("p") && (!parse_int(query.first("p"), &asked_page) || asked_page < 1)) {
    return _json_response(Map{{"error", "p must be a whole number from 1 on."}}, 400);
  }
  const std::int64_t page = _paginate(query);
  try {
    db::PooledConnection db = db::get_db();
    const SearchResults found = find_search_results(q, page, *db);
    List results;
    for (const SearchResult& result : found.results) results.push_back(result_value(result));
    return _json_response(
        Map{{"query", q}, {"page", page}, {"total", found.total}, {"results", std::move(results)}});
  } catch (const std::exception& failure) {
    // Scripts read JSON whatever happened: a storage failure is answered here, not as the
    // gateway's HTML error page.
    return _json_response(Map{{"error", std::string("Search failed: ") + failure.what()}}, 500);
  }
}

}  // namespace murelin::handlers
