// Which addresses of a browser history become import entries, and in what order.
//
// Always left out, whatever the user's filters: addresses that are not http(s); loopback,
// private and link-local address literals and localhost names (the user's own machines and
// routers are not pages to keep); the result pages of the common web search engines; and
// addresses carrying a session or sign-in secret in a query or path parameter (saving one would
// store the secret and fetching it could act on it). The rest are merged by canonical URL: the
// visit counts add up, the last visit is the newest, and the title is that of the newest visit
// that has one.
//
// Pure functions, no state, safe on any thread, no SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/history_file.h"

namespace murelin::db {

// Why url is always left out ("not a web address", "a local address", "a search results page",
// "carries a sign-in secret"), or nullopt when it may be imported.
std::optional<std::string_view> always_left_out(std::string_view url);

// A page of the history after merging.
struct HistoryPage {
  std::string url;   // canonical
  std::string site;  // the canonical URL's host (and port)
  std::string title;
  std::int64_t visits = 0;
  std::int64_t last_visit = 0;  // seconds since 1970, 0 when unknown
};

struct MergedHistory {
  std::vector<HistoryPage> pages;  // ordered for the import (see interleave_sites)
  std::int64_t left_out = 0;       // rows left out always
};

MergedHistory merge_history(const std::vector<HistoryRow>& rows);

// The user's choices in the preview.
struct HistoryFilters {
  std::int64_t min_visits = 2;
  std::int64_t since = 0;  // last visited at or after (seconds since 1970); 0: everything
  // Sites left out, each also leaving out its subdomains; lower case, without "www.".
  std::set<std::string> skipped_sites;
};

// The first filter that leaves page out, testing the visits, then the date, then the sites;
// none when the page passes them all.
enum class HistoryFilter { none, visits, since, site };
HistoryFilter filter_of(const HistoryPage& page, const HistoryFilters& filters);

bool passes(const HistoryPage& page, const HistoryFilters& filters);

// A site name as typed by the user ("https://www.Example.org/x" → "example.org"); "" when blank.
std::string normalise_site(std::string_view text);

// Orders pages so that consecutive entries come from different sites as long as possible
// (round robin over the sites, the largest first), so an import kept polite per site still
// has other sites to fetch meanwhile.
void interleave_sites(std::vector<HistoryPage>& pages);

// A compact text form of pages for keeping them between preview and confirmation.
std::string encode_history_pages(const std::vector<HistoryPage>& pages);
// Throws ValueError when text is not such a form.
std::vector<HistoryPage> decode_history_pages(std::string_view text);

}  // namespace murelin::db
