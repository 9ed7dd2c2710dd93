// HTML extraction: whatever the markup, the title, body, description and link labels are
// valid UTF-8, the body is bounded by the input, links are unique, stay on the page's site,
// carry no fragment and have labels of at most MAX_LABEL_CHARS characters. The bound on
// nesting keeps deep markup linear (the run's -timeout catches a slow input).
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "store/extract.h"
#include "store/extract_depth.h"
#include "store/url_parts.h"
#include "web/text_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  namespace db = murelin::db;
  static const std::string final_url = "https://shop.test/dir/page";
  // Fetched pages reach extraction already decoded to UTF-8; raw bytes are tried too.
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string html = (size % 2) ? std::string(raw) : murelin::make_valid_utf8(raw);

  const db::PageContent page = db::extract_page(html, final_url);
  require(murelin::is_valid_utf8(page.title), "title is valid UTF-8");
  require(murelin::is_valid_utf8(page.body), "body is valid UTF-8");
  require(murelin::is_valid_utf8(page.description), "description is valid UTF-8");
  // An invalid byte becomes a three-byte replacement character; nothing else grows.
  require(page.body.size() <= 3 * html.size(), "body is bounded by the input");
  require(page.description.size() <= 3 * html.size(), "description is bounded by the input");
  require(page.title.size() <= 3 * html.size() || page.title == final_url, "title is bounded by the input");
  require(page.links.size() <= html.size() / 4, "at most one link per anchor");

  const std::string site = db::split_url(final_url).netloc;
  std::unordered_set<std::string> seen;
  for (const db::Link& link : page.links) {
    require(seen.insert(link.href).second, "links are unique");
    require(link.href != final_url, "the page itself is not a link");
    require(link.href.find('#') == std::string::npos, "links carry no fragment");
    require(db::split_url(link.href).netloc == site, "links stay on the site");
    require(murelin::is_valid_utf8(link.label), "label is valid UTF-8");
    require(!link.label.empty(), "label is not empty");
    require(murelin::count_code_points(link.label) <= db::MAX_LABEL_CHARS, "label is bounded");
  }

  // The nesting bound, tried at a depth the fuzzer reaches easily: it only replaces tags by
  // empty comments, and what it gives back it keeps as it is.
  const std::string bounded = db::bound_markup_depth(html, 4);
  require(bounded.size() <= 3 * html.size(), "bounded markup is bounded by the input");
  require(db::bound_markup_depth(bounded, 4) == bounded, "bounding is idempotent");
  require(db::bound_markup_depth(html, html.size() + 1) == html, "markup within the bound is unchanged");
  return 0;
}
