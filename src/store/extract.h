// Extraction of what the index stores from the HTML of a fetched page: title, visible text,
// links to other pages of the same site, and description.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murelin::db {

// Link targets with these endings are not pages.
inline constexpr std::string_view SKIP_EXT[] = {".png", ".jpg", ".jpeg", ".gif", ".svg", ".pdf", ".zip",
                                                ".mp3", ".mp4", ".css",  ".js",  ".ico", ".xml", ".json"};
// Paths holding one of these (lower-cased) are wiki namespaces, not articles.
inline constexpr std::string_view NAMESPACE_FRAGMENTS[] = {"/special:", "/talk:",   "/user:", "/wikipedia:",
                                                           "/help:",    "/portal:", "/file:", "/category:"};
// Longest link label kept, in characters.
inline constexpr std::size_t MAX_LABEL_CHARS = 200;

struct Link {
  std::string href;   // absolute, fragment removed, not canonicalised
  std::string label;  // at most MAX_LABEL_CHARS characters
  bool operator==(const Link&) const = default;
};

struct PageContent {
  std::string title;
  std::string body;
  std::vector<Link> links;  // document order, no duplicates
  std::string description;  // empty when the page has none
  // The page's readable copy (readable_copy.h): sanitised markup of the region the body comes
  // from, or "" when there is none (no text, or not asked for).
  std::string readable;
};

// Whether extract_page makes the readable copy too (it costs a walk over the parsed tree).
enum class ReadableCopy { Make, Skip };

// Parses html (UTF-8) leniently and extracts its content, with final_url as the base of links
// and as the title of a page without a usable title element:
// - links: every a element with an href, resolved against final_url and cut at "#", that stays
//   on the same network location (exact text), does not end in SKIP_EXT, has no query and no
//   "action=", is not in a wiki namespace, is not the page itself and was not taken before;
//   the label is the element's stripped text pieces joined without separator, else the href;
// - description: the longest meta description, else the first og:description;
// - title and body after removing script, style, nav, footer, header, noscript and aside:
//   the first title element's single text (stripped), else final_url; the body is every text
//   piece stripped and joined by single spaces. Comments are not text;
// - readable: the readable copy of the same parse (readable_copy), unless copy is Skip.
// Never throws for malformed markup. Thread-safe.
PageContent extract_page(std::string_view html, const std::string& final_url,
                         ReadableCopy copy = ReadableCopy::Make);

}  // namespace murelin::db
