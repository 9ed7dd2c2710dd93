/*
 * Reads a page number from a query and writes the previous and next links around it; the total and
 * the base address come from the caller.
 */
#include "web/pagination.h"

#include "base/integer_text.h"

namespace murelin::handlers {

std::int64_t _paginate(const FormFields& query, std::string_view key) {
  std::int64_t page = 1;
  if (!parse_int(query.first(key, "1"), &page)) page = 1;
  // Zero and negative numbers become 1.
  return page < 1 ? 1 : page;
}

std::string _page_nav(std::int64_t page, std::int64_t total, std::string_view base_url, std::int64_t per_page) {
  const std::int64_t size = per_page > 0 ? per_page : PER_PAGE;
  if (total <= size) return "";
  // Rounds up without adding to total first, which could overflow: 101 entries at 50 a page give 2
  // + 1 = 3 pages.
  const std::int64_t pages = total / size + (total % size ? 1 : 0);
  const std::string sep = base_url.find('?') != std::string_view::npos ? "&" : "?";
  const std::string base(base_url);
  std::string out = "<p class=\"pagination\">";
  if (page > 1) out += "<a href=\"" + base + sep + "p=" + std::to_string(page - 1) + "\">&laquo; prev</a> | ";
  out += "page " + std::to_string(page) + " of " + std::to_string(pages);
  if (page < pages) out += " | <a href=\"" + base + sep + "p=" + std::to_string(page + 1) + "\">next &raquo;</a>";
  out += "</p>";
  return out;
}

}  // namespace murelin::handlers
