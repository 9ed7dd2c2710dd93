/*
 * Turns raw browser history rows into the pages offered for import. merge_history puts each row
 * through always_left_out, then clean_url, folds rows with the same canonical URL into one page
 * and hands the result to interleave_sites for ordering. filter_of then judges a merged page
 * against the user's choices, comparing its site with names in the form normalise_site gives.
 * encode_history_pages and decode_history_pages carry pages through tab-separated text; the site
 * is not written but derived again from the URL.
 */
#include "store/history_pages.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "base/integer_text.h"
#include "base/percent.h"
#include "base/text.h"
#include "store/address_guard.h"
#include "store/clean_url.h"
#include "store/url_parts.h"

namespace murelin::db {

namespace {

// substr clamps its length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits at every dot and keeps empty labels, so "a..b" gives "a", "", "b" and an empty host gives
// one empty label. The views point into host, which must outlive them.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// Expects host in lower case, as always_left_out passes it, since the names are compared byte for
// byte.
bool is_local_host(const std::string& host) {
  if (host == "localhost" || ends_with(host, ".localhost") || host == "localhost.localdomain") return true;
  if (is_ip_address(host)) return blocked_network(host).has_value();
  // The short and numeric forms the resolver also takes for IPv4 (127.1, 2130706433, 0x7f.1).
  in_addr address{};
  // inet_aton returns 0 when it cannot read the text. Otherwise the address is written back in
  // dotted form, so 127.1 and 2130706433 both reach blocked_network as 127.0.0.1.
  if (inet_aton(host.c_str(), &address) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return blocked_network(text).has_value();
  }
  return false;
}

// Result pages of web search engines: the engine's name as the label before the top-level
// domain (one or two labels, as in google.co.uk), and its results path.
struct SearchEngine {
  std::string_view label;
  std::string_view path;  // the path or a folder above it; "/" only itself
  bool needs_query = false;  // only with a q parameter
};
constexpr SearchEngine SEARCH_ENGINES[] = {
    {"google", "/search"},     {"google", "/url"},         {"bing", "/search"},
    {"duckduckgo", "/", true}, {"duckduckgo", "/html"},    {"yahoo", "/search"},
    {"yandex", "/search"},     {"ya", "/search"},          {"baidu", "/s"},
    {"ecosia", "/search"},     {"startpage", "/do/search"}, {"startpage", "/sp/search"},
    {"brave", "/search"},      {"qwant", "/", true},       {"kagi", "/search"},
    {"ask", "/web"},           {"aol", "/aol/search"},     {"naver", "/search"},
    {"seznam", "/", true},     {"mojeek", "/search"},      {"searx", "/search"},
};

bool is_search_results(const std::string& host, const std::string& path, bool has_q) {
  const std::vector<std::string_view> labels = labels_of(host);
  for (const SearchEngine& engine : SEARCH_ENGINES) {
    bool named = false;
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
      // Counts the labels to the right of this one. In google.co.uk "google" has 2 after it and
      // matches; in google.com.example.org it has 3 and does not. The loop stops before the last
      // label, so a bare "google" never matches.
      const std::size_t after = labels.size() - 1 - i;
      if (labels[i] == engine.label && after <= 2) named = true;
    }
    if (!named) continue;
    // The added "/" keeps the match on a folder boundary: "/search/x" matches "/search",
    // "/searching" does not. An engine path of "/" must match exactly, or it would take in every
    // page of the site.
    const bool on_path = path == engine.path || (engine.path != "/" && starts_with(path, std::string(engine.path) + "/"));
    // A miss moves on to the next entry, since a label may have several. duckduckgo's "/" without
    // q is its front page and is kept, while "/html" matches with or without q.
    if (on_path && (!engine.needs_query || has_q)) return true;
  }
  return false;
}

// Parameter names that carry sessions, sign-ins and keys.
constexpr std::string_view SECRET_NAMES[] = {
    "auth", "code", "sid", "key", "apikey", "api_key", "sig", "signature", "pass", "pwd", "passwd", "otp", "ticket",
    "jsessionid", "phpsessid", "sessid", "oauth_verifier", "x-amz-signature", "x-amz-credential", "x-goog-signature",
    "authorization", "authtoken", "auth_token", "nonce"};
constexpr std::string_view SECRET_PARTS[] = {"token", "session", "secret", "password"};

// The short words must match the whole name, so "key" does not catch "keyword" nor "code"
// "zipcode". The longer parts match anywhere, so "access_token" is caught by "token".
bool is_secret_name(std::string name) {
  name = ascii_lower(name);
  for (std::string_view secret : SECRET_NAMES) {
    if (name == secret) return true;
  }
  for (std::string_view part : SECRET_PARTS) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

bool has_secret(const std::string& query, const std::string& path_params) {
  for (const auto& [name, value] : decode_form_pairs(query)) {
    if (is_secret_name(name)) return true;
  }
  // Path parameters (";jsessionid=…") are separated by ";".
  std::size_t start = 0;
  // min turns a missing ";" into the end of the text, and end + 1 then passes the size and stops
  // the loop. For "a;jsessionid=1" (14 characters) the fields end at 1 and 14, and start goes 0,
  // 2, 15.
  while (start <= path_params.size() && !path_params.empty()) {
    const std::size_t end = std::min(path_params.find(';', start), path_params.size());
    const std::string field = path_params.substr(start, end - start);
    // A field without "=" is tested whole, because substr with npos takes everything.
    if (!field.empty() && is_secret_name(field.substr(0, field.find('=')))) return true;
    start = end + 1;
  }
  return false;
}

// Shared by merge_history and decode_history_pages, so a page gets the same site before and after
// being held.
std::string site_of(const std::string& canonical) {
  return split_url(canonical).netloc;
}

}  // namespace

// The first reason found wins, in the order of the tests: a local address with a token in its
// query is reported as local. The views returned point at string literals, so they outlive the
// call.
std::optional<std::string_view> always_left_out(std::string_view url) {
  const UrlParts parts = split_url(strip_space(url));
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.has_netloc) return "not a web address";
  std::string host;
  try {
    host = ascii_lower(split_host_port(parts.netloc).host);
  } catch (const ValueError&) {
    return "not a web address";
  }
  if (host.empty()) return "not a web address";
  if (is_local_host(host)) return "a local address";
  const auto [path, params] = split_path_params(parts.path);
  if (has_secret(parts.query, params)) return "carries a sign-in secret";
  bool has_q = false;
  for (const auto& [name, value] : decode_form_pairs(parts.query)) has_q = has_q || name == "q";
  std::string bare = host;
  if (starts_with(bare, "www.")) bare = bare.substr(4);
  if (is_search_results(bare, path.empty() ? "/" : path, has_q)) return "a search results page";
  return std::nullopt;
}

MergedHistory merge_history(const std::vector<HistoryRow>& rows) {
  MergedHistory merged;
  std::unordered_map<std::string, std::size_t> by_url;
  std::unordered_map<std::string, std::int64_t> title_time;  // the visit time of the title kept
  for (const HistoryRow& row : rows) {
    std::string url;
    try {
      // left_out counts rows, not distinct addresses. A ValueError from either call in this block
      // costs only the row at hand, not the whole import.
      if (always_left_out(row.url)) {
        ++merged.left_out;
        continue;
      }
      url = clean_url(row.url);
    } catch (const ValueError&) {
      ++merged.left_out;
      continue;
    }
    const std::string title(strip_space(row.title));
    // The map holds an index rather than a pointer, because pages may reallocate as it grows.
    // emplace leaves an existing entry alone and returns it.
    auto [it, added] = by_url.emplace(url, merged.pages.size());
    if (added) {
      // A negative visit count is taken as 0, here and when adding, so it cannot lower the sum.
      merged.pages.push_back({url, site_of(url), title, std::max<std::int64_t>(row.visits, 0), row.last_visit});
      // -1 marks a page still without a title, so that a titled row with an unknown visit time (0)
      // can supply one.
      title_time[url] = title.empty() ? -1 : row.last_visit;
      continue;
    }
    HistoryPage& page = merged.pages[it->second];
    page.visits += std::max<std::int64_t>(row.visits, 0);
    page.last_visit = std::max(page.last_visit, row.last_visit);
    std::int64_t& kept = title_time[url];
    // Takes untitled at 50, "A" at 20, "B" at 10 as an example: "A" beats -1 and is kept, "B" does
    // not beat 20, and last_visit stays 50. On equal times the earlier row's title stays.
    if (!title.empty() && row.last_visit > kept) {
      page.title = title;
      kept = row.last_visit;
    }
  }
  // Has to come after the loop, since reordering makes the indexes in by_url stale.
  interleave_sites(merged.pages);
  return merged;
}

std::string normalise_site(std::string_view text) {
  std::string site = ascii_lower(strip_space(text));
  // The scheme goes before the cut at "/", which would otherwise leave "https:" of a full address.
  // A port is kept.
  if (const std::size_t scheme = site.find("://"); scheme != std::string::npos) site = site.substr(scheme + 3);
  site = site.substr(0, site.find_first_of("/?#"));
  if (starts_with(site, "www.")) site = site.substr(4);
  while (!site.empty() && site.back() == '.') site.pop_back();
  return site;
}

bool passes(const HistoryPage& page, const HistoryFilters& filters) { return filter_of(page, filters) == HistoryFilter::none; }

HistoryFilter filter_of(const HistoryPage& page, const HistoryFilters& filters) {
  if (page.visits < filters.min_visits) return HistoryFilter::visits;
  // With a date set, a page whose last visit is unknown (0) is left out too.
  if (filters.since > 0 && page.last_visit < filters.since) return HistoryFilter::since;
  if (!filters.skipped_sites.empty()) {
    // The site and every domain above it (docs.example.org → example.org).
    std::string_view site = page.site;
    site = site.substr(0, site.find(':'));
    // Moves up one whole label at a time, so skipping example.org catches docs.example.org but not
    // notexample.org.
    while (!site.empty()) {
      if (filters.skipped_sites.count(std::string(site))) return HistoryFilter::site;
      const std::size_t dot = site.find('.');
      if (dot == std::string_view::npos) break;
      site = site.substr(dot + 1);
    }
    // The walk above ignored the port. This compares the site with it, so a skipped
    // "example.org:8080" leaves out that port only.
    if (filters.skipped_sites.count(page.site)) return HistoryFilter::site;
  }
  return HistoryFilter::none;
}

void interleave_sites(std::vector<HistoryPage>& pages) {
  std::map<std::string, std::vector<HistoryPage>> by_site;
  // Moving the pages out leaves the vector's length unchanged, and pages.size() below still gives
  // the total.
  for (HistoryPage& page : pages) by_site[page.site].push_back(std::move(page));
  std::vector<std::vector<HistoryPage>*> sites;
  for (auto& [site, list] : by_site) {
    std::stable_sort(list.begin(), list.end(),
                     [](const HistoryPage& a, const HistoryPage& b) { return a.visits > b.visits; });
    sites.push_back(&list);
  }
  // Equal sizes stay in the map's order, by site name, which makes the result repeatable. Only
  // pointers are sorted; the lists stay in the map.
  std::stable_sort(sites.begin(), sites.end(), [](auto* a, auto* b) { return a->size() > b->size(); });
  std::vector<HistoryPage> ordered;
  ordered.reserve(pages.size());
  // Each round takes the next page of each site that has one left. Sites a, b and c with 3, 2 and
  // 1 pages give a1 b1 c1, a2 b2, a3.
  for (std::size_t round = 0; ordered.size() < pages.size(); ++round) {
    for (auto* list : sites) {
      if (round < list->size()) ordered.push_back(std::move((*list)[round]));
    }
  }
  pages = std::move(ordered);
}

std::string encode_history_pages(const std::vector<HistoryPage>& pages) {
  std::string out;
  for (const HistoryPage& page : pages) {
    std::string title = page.title;
    // Tabs and line breaks separate fields and pages, so those in a title become spaces and are
    // not restored on decoding.
    std::replace_if(title.begin(), title.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    out += page.url + '\t' + title + '\t' + std::to_string(page.visits) + '\t' + std::to_string(page.last_visit) + '\n';
  }
  return out;
}

std::vector<HistoryPage> decode_history_pages(std::string_view text) {
  std::vector<HistoryPage> pages;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view fields[4];
    std::size_t from = 0;
    for (int i = 0; i < 4; ++i) {
      // Three tabs are required, and the fourth field runs to the end of the line. An empty line
      // therefore throws, while an empty text gives no pages.
      const std::size_t tab = i < 3 ? line.find('\t', from) : line.size();
      if (tab == std::string_view::npos) throw ValueError("malformed held history");
      fields[i] = line.substr(from, tab - from);
      from = tab + 1;
    }
    HistoryPage page;
    page.url = std::string(fields[0]);
    page.site = site_of(page.url);
    page.title = std::string(fields[1]);
    // One unreadable number rejects the whole text; no partial list is returned.
    if (!parse_int(std::string(fields[2]), &page.visits) || !parse_int(std::string(fields[3]), &page.last_visit)) {
      throw ValueError("malformed held history");
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

}  // namespace murelin::db
