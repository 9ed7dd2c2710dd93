// Saving one page, as the add form, its manual entry and the JSON API (POST /api/pages) all do
// it: the same checks, the same stores, the same reasons when a page cannot be saved. Each
// caller only turns the outcome into its own kind of answer (an HTML message, a JSON error).
//
// The page and its tags are written in one transaction: a failure leaves nothing of the save
// behind. Embeddings follow after the commit and never fail a save. Runs on the caller's thread
// (fetching holds it for the fetch's time limits).
#pragma once

#include <cstdint>
#include <string>

namespace murelin::handlers {

struct AddOutcome {
  enum class Kind {
    saved,    // stored (or refreshed in place when its canonical URL was stored already)
    refused,  // the input cannot be saved (no URL, no http(s) scheme, a target refused by the fetcher, ...)
    blocked,  // the site refuses automated access: it can still be saved by hand
    failed,   // fetching or storing failed
  };
  Kind kind = Kind::refused;
  // Plain text (callers escape it): why the page was not saved, as the add form shows it; for
  // blocked, the add form shows the manual-entry form instead.
  std::string reason;
  // The canonical URL, once known; the page's id and title when saved.
  std::string url;
  std::int64_t page_id = 0;
  std::string title;
};

// The fields of the add form (texts as sent; they are trimmed here).
struct UrlAddition {
  std::string url, note, tags;
  std::string input_type = "url";  // anything else saves a mesh destination (reticulum_dest)
  std::string reticulum_dest;
};

// The fields of the manual entry.
struct ManualAddition {
  std::string url, note, tags, title, description;
};

// Fetches and indexes the page (library/index.h); tags, when given, replace the page's tags.
AddOutcome add_page_by_url(const UrlAddition& addition);

// Stores the page as typed, fetching nothing; an existing page keeps its id, links, tags (unless
// tags are given) and reticulum_dest. A database failure is passed on.
AddOutcome add_page_by_hand(const ManualAddition& addition);

}  // namespace murelin::handlers
