#include "web/pagination.h"

#include <charconv>

namespace murelin::handlers {

bool parse_int(std::string_view text, std::int64_t* out, bool allow_space) {
  if (allow_space) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  const std::uint64_t limit = negative ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

std::int64_t _paginate(const FormFields& query, std::string_view key) {
  std::int64_t page = 1;
  if (!parse_int(query.first(key, "1"), &page)) page = 1;
  return page < 1 ? 1 : page;
}

std::string _page_nav(std::int64_t page, std::int64_t total, std::string_view base_url, std::int64_t per_page) {
  const std::int64_t size = per_page > 0 ? per_page : PER_PAGE;
  if (total <= size) return "";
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
