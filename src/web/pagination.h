// Page sizes and the page navigation shared by the search page and the page lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/messages.h"

namespace murelin::handlers {

constexpr std::int64_t PER_PAGE = 10;
constexpr std::int64_t BROWSE_PER_PAGE = 50;

// The page number (at least 1) from the first value of query[key]: a decimal integer with
// optional surrounding white space and sign; anything else, or a number beyond 64 bits, is 1.
std::int64_t _paginate(const FormFields& query, std::string_view key = "p");

// The HTML page navigation, or "" when total fits on one page. base_url is inserted as given:
// callers escape what they put into it. per_page 0 means PER_PAGE.
std::string _page_nav(std::int64_t page, std::int64_t total, std::string_view base_url, std::int64_t per_page = 0);

}  // namespace murelin::handlers
