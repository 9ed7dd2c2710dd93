#include "pages/add_page.h"

#include <exception>

#include "base/console.h"
#include "base/errors.h"
#include "base/utf8.h"
#include "library/index.h"
#include "pages/page_text.h"
#include "semantic/embeddings.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "store/time_text.h"

namespace murelin::handlers {

namespace {

// Characters of a manual description kept as the page's summary, and of a failure text shown
// after the generic fetch error.
constexpr std::size_t MANUAL_SUMMARY_CHARS = 200;
constexpr std::size_t ERROR_TEXT_CHARS = 100;

bool starts_with_http(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

bool is_hex_text(const std::string& text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string without_angle_brackets(std::string text) {
  std::erase(text, '<');
  std::erase(text, '>');
  return text;
}

AddOutcome refused(std::string reason, std::string url = "") {
  AddOutcome outcome;
  outcome.kind = AddOutcome::Kind::refused;
  outcome.reason = std::move(reason);
  outcome.url = std::move(url);
  return outcome;
}

}  // namespace

AddOutcome add_page_by_url(const UrlAddition& addition) {
  std::string url = strip_text(addition.url);
  const std::string note = strip_text(addition.note);
  const std::string tags = strip_text(addition.tags);
  const std::string reticulum_dest = without_angle_brackets(strip_text(addition.reticulum_dest));

  if (addition.input_type == "url") {
    if (url.empty()) return refused("URL is required.");
    try {
      url = db::clean_url(url);
    } catch (const ValueError& e) {
      // A port or bracket the canonical form cannot take apart: the same answer as a target
      // the fetcher refuses.
      return refused(std::string("Error: ") + e.what());
    }
    if (!starts_with_http(url)) return refused("URL must start with http:// or https://", url);
  } else {
    // Saving a mesh destination as a page: no page sends this variant, and the fetcher refuses
    // such a URL, so it ends in the error answer below.
    if (reticulum_dest.empty()) return refused("Reticulum destination hash is required.");
    if (reticulum_dest.size() != 32 || !is_hex_text(reticulum_dest)) {
      return refused("Invalid reticulum destination hash. Must be 32 hex characters.");
    }
    url = "reticulum:" + reticulum_dest;
  }

  AddOutcome outcome;
  outcome.url = url;
  try {
    const db::PageContent page = db::fetch_page(url);
    db::AlsoWrite write_tags;
    if (!tags.empty()) {
      write_tags = [&tags](db::Connection& db, std::int64_t page_id) { _set_page_tags(page_id, tags, db); };
    }
    outcome.page_id = db::store_fetched_page_with(url, page, note, reticulum_dest, write_tags);
    outcome.title = page.title;
    outcome.kind = AddOutcome::Kind::saved;
  } catch (const db::BlockedSiteError&) {
    outcome.kind = AddOutcome::Kind::blocked;
    outcome.reason = url + " blocks automated access. You can still save it manually.";
  } catch (const ValueError& e) {
    outcome.kind = AddOutcome::Kind::refused;
    outcome.reason = std::string("Error: ") + e.what();
  } catch (const std::exception& e) {
    outcome.kind = AddOutcome::Kind::failed;
    outcome.reason =
        "Error: could not fetch or index that URL. " + std::string(first_code_points(e.what(), ERROR_TEXT_CHARS));
  }
  return outcome;
}

AddOutcome add_page_by_hand(const ManualAddition& addition) {
  std::string url = strip_text(addition.url);
  const std::string note = strip_text(addition.note);
  const std::string tags = strip_text(addition.tags);
  const std::string title = strip_text(addition.title);
  const std::string description = strip_text(addition.description);

  if (url.empty()) return refused("URL is required.");
  try {
    url = db::clean_url(url);
  } catch (const ValueError& e) {
    return refused(std::string("Error: ") + e.what());
  }
  if (title.empty() || description.empty()) {
    return refused("Title and description are required for manual entry.", url);
  }

  AddOutcome outcome;
  outcome.kind = AddOutcome::Kind::saved;
  outcome.url = url;
  outcome.title = title;
  db::PooledConnection db = db::get_db();
  {
    // The write lock from the start: a background writer (the catch-up embedder, an import)
    // committing between this transaction's first read and its first write would refuse the
    // save at once instead of letting it wait its turn.
    db::Transaction transaction(*db, /*immediate=*/true);
    // An existing page keeps its id, links, tags and reticulum_dest.
    outcome.page_id = db::save_manual_page(*db, url, title, description, note, db::local_timestamp(),
                                           std::string(first_code_points(description, MANUAL_SUMMARY_CHARS)));
    if (!tags.empty()) _set_page_tags(outcome.page_id, tags, *db);
    transaction.commit();
  }
  if (settings::is_on(settings::SEMANTIC_SEARCH)) {
    try {
      embeddings::store_embeddings(outcome.page_id, title, description, *db);
    } catch (const std::exception& e) {
      // The page stays saved; it lacks vectors until the next reindex.
      if (db->in_transaction()) db->rollback();
      print_line(std::string("Error generating embeddings: ") + e.what());
    }
  }
  return outcome;
}

}  // namespace murelin::handlers
