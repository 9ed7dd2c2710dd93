// The page API: /api/pages and /api/tags, JSON in and out, for scripts and the browser
// extension. Saving goes through the add form's own code (pages/add_page.h), so a page is
// saved, or refused for the same reason, whichever way it came in.
//
// The dispatcher lets a request that changes something reach these handlers only with a valid
// API token that may write. Each change is one transaction: an answer other than success means
// nothing was written.
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "pages/add_page.h"
#include "pages/api_body.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/page_store.h"
#include "store/tag_store.h"
#include "web/responses.h"

namespace murelin::handlers {

namespace {

constexpr std::int64_t DEFAULT_LIST_LIMIT = 50;
constexpr std::int64_t MAX_LIST_LIMIT = 100;

Response json_error(int status, const std::string& message) { return _json_response(Map{{"error", message}}, status); }

Value page_value(const db::PageRecord& page, db::Connection& db) {
  List tags;
  for (const std::string& tag : _get_page_tags(page.id, db)) tags.emplace_back(tag);
  return Map{{"id", page.id},         {"url", page.url},   {"title", page.title},
             {"note", page.note},     {"summary", page.summary}, {"tags", std::move(tags)},
             {"saved_at", page.last_modified}};
}

// The page as the API shows it, read on a connection of its own.
std::optional<Value> read_page_value(std::int64_t page_id) {
  db::PooledConnection db = db::get_db();
  const std::optional<db::PageRecord> page = db::find_page(*db, page_id);
  if (!page) return std::nullopt;
  return page_value(*page, *db);
}

Response no_such_page() { return json_error(404, "No saved page has this id."); }

// The answer for a body that cannot be read (wrong type, too large), or nullopt for a JSON body
// within the limit.
std::optional<Response> refuse_body(const Request& request) {
  const std::string media = ascii_lower(trim(std::string_view(request.content_type).substr(0, request.content_type.find(';'))));
  if (media != "application/json") return json_error(415, "Send the body as JSON (Content-Type: application/json).");
  if (request.raw_body.size() > MAX_API_BODY_BYTES) {
    return json_error(413, "The body is larger than " + std::to_string(MAX_API_BODY_BYTES) + " bytes.");
  }
  return std::nullopt;
}

// The whole number in the query under key, default when absent; nullopt when it is not one
// from minimum to maximum.
std::optional<std::int64_t> query_number(const FormFields& query, const char* key, std::int64_t fallback,
                                         std::int64_t minimum,
                                         std::int64_t maximum = std::numeric_limits<std::int64_t>::max()) {
  const std::string text = query.first(key);
  if (text.empty()) return fallback;
  std::int64_t value = 0;
  if (!parse_int(text, &value) || value < minimum || value > maximum) return std::nullopt;
  return value;
}

// The page saved under url_text's canonical form. Nothing saved there is 404, or, with
// absent_is_null (the browser extension asks about every tab it shows, and a browser reports each
// 404 as a failed load), 200 and null.
Response page_by_url(const std::string& url_text, bool absent_is_null) {
  std::string url;
  try {
    url = db::clean_url(strip_text(url_text));
  } catch (const ValueError& e) {
    return json_error(400, std::string("Error: ") + e.what());
  }
  db::PooledConnection db = db::get_db();
  const std::optional<std::int64_t> id = db::find_page_id_by_url(*db, url);
  const std::optional<db::PageRecord> page = id ? db::find_page(*db, *id) : std::nullopt;
  if (!page) return absent_is_null ? _json_response(Value(nullptr)) : json_error(404, "No saved page has this address.");
  return _json_response(page_value(*page, *db));
}

// Answers a handler's unexpected failure (the database, say) as JSON: scripts read JSON
// whatever happened. The handler's transaction has been rolled back by then.
template <class Handler>
Response answer_json(Handler handler) {
  try {
    return handler();
  } catch (const std::exception& failure) {
    return json_error(500, std::string("Failed: ") + failure.what());
  }
}

}  // namespace

Response handle_api_pages(const FormFields& query) {
  return answer_json([&] {
    if (query.contains("url")) return page_by_url(query.first("url"), query.first("missing") == "null");
    // A limit beyond the most is refused rather than cut: a script that asked for 1000 and got
    // 100 would take the end of the list for the end of the library.
    const std::optional<std::int64_t> limit = query_number(query, "limit", DEFAULT_LIST_LIMIT, 1, MAX_LIST_LIMIT);
    const std::optional<std::int64_t> offset = query_number(query, "offset", 0, 0);
    if (!limit) return json_error(400, "limit must be a whole number from 1 to " + std::to_string(MAX_LIST_LIMIT) + ".");
    if (!offset) return json_error(400, "offset must be a whole number from 0 on.");
    db::PooledConnection db = db::get_db();
    // One read transaction: the total and the pages come from the same state of the library.
    db::Transaction snapshot(*db);
    const std::int64_t total = db::count_pages(*db);
    std::vector<std::int64_t> ids;
    for (const db::PageListing& listing : db::list_pages_newest_first(*db, *limit, *offset)) {
      ids.push_back(listing.id);
    }
    List pages;
    for (const db::PageRecord& page : db::find_pages_by_ids(*db, ids)) pages.push_back(page_value(page, *db));
    return _json_response(Map{{"total", total}, {"pages", std::move(pages)}});
  });
}

Response handle_api_page(std::int64_t page_id) {
  return answer_json([&] {
    std::optional<Value> page = read_page_value(page_id);
    if (!page) return no_such_page();
    return _json_response(*page);
  });
}

Response handle_api_page_add(const Request& request) {
  if (auto refusal = refuse_body(request)) return *refusal;
  NewPageBody body;
  try {
    body = read_new_page_body(request.raw_body);
  } catch (const ApiBodyError& e) {
    return json_error(400, e.what());
  }
  return answer_json([&] {
    // With a title or a text the client typed the page in: a manual entry, which needs both.
    const bool by_hand = body.title || body.text;
    const AddOutcome outcome =
        by_hand ? add_page_by_hand({body.url, body.note, body.tags, body.title.value_or(""), body.text.value_or("")})
                : add_page_by_url({body.url, body.note, body.tags, "url", ""});
    switch (outcome.kind) {
      case AddOutcome::Kind::saved:
        break;
      case AddOutcome::Kind::refused:
        return json_error(400, outcome.reason);
      case AddOutcome::Kind::blocked:
        // The client can send the page again with "title" and "text".
        return _json_response(Map{{"error", outcome.reason}, {"url", outcome.url}, {"manual_entry", true}}, 422);
      case AddOutcome::Kind::failed:
        return json_error(502, outcome.reason);
    }
    std::optional<Value> page = read_page_value(outcome.page_id);
    if (!page) return no_such_page();  // deleted in the meantime
    return _json_response(*page, 201, StringMap{{"Location", "/api/pages/" + std::to_string(outcome.page_id)}});
  });
}

Response handle_api_page_update(std::int64_t page_id, const Request& request) {
  if (auto refusal = refuse_body(request)) return *refusal;
  PageChangesBody changes;
  try {
    changes = read_page_changes_body(request.raw_body);
  } catch (const ApiBodyError& e) {
    return json_error(400, e.what());
  }
  return answer_json([&] {
    {
      db::PooledConnection db = db::get_db();
      db::Transaction transaction(*db, /*immediate=*/true);
      const std::optional<db::PageRecord> page = db::find_page(*db, page_id);
      if (!page) return no_such_page();
      // Trimmed as the edit form trims them; what the body leaves out stays as it is.
      db::update_page_texts(*db, page_id, changes.title ? strip_text(*changes.title) : page->title, page->summary,
                            changes.note ? strip_text(*changes.note) : page->note);
      if (changes.tags) {
        _set_page_tags(page_id, strip_text(*changes.tags), *db);
        _cleanup_orphaned_tags(*db);
      }
      transaction.commit();
    }
    std::optional<Value> page = read_page_value(page_id);
    if (!page) return no_such_page();
    return _json_response(*page);
  });
}

Response handle_api_page_delete(std::int64_t page_id) {
  return answer_json([&] {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db, /*immediate=*/true);
    if (!db::find_page(*db, page_id)) return no_such_page();
    db::delete_page(*db, page_id);
    _cleanup_orphaned_tags(*db);
    transaction.commit();
    return _json_response(Map{{"deleted", page_id}});
  });
}

Response handle_api_tags() {
  return answer_json([] {
    db::PooledConnection db = db::get_db();
    List tags;
    for (const db::TagCount& tag : db::list_tags_with_page_counts(*db)) {
      tags.push_back(Map{{"name", tag.name}, {"count", tag.pages}});
    }
    return _json_response(std::move(tags));
  });
}

}  // namespace murelin::handlers
