// Adding pages one at a time: the add form and its submission (fetch and index), the manual
// entry offered when a site refuses automated access, and the bookmarklet endpoint.
#include <cstdint>
#include <exception>
#include <string>

#include "base/console.h"
#include "base/errors.h"
#include "library/index.h"
#include "pages/bookmark.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "semantic/embeddings.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/page_store.h"
#include "store/settings.h"
#include "store/tag_store.h"
#include "store/time_text.h"
#include "web/csrf.h"
#include "web/gateway.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Characters of a manual description kept as the page's summary, and of a failure text shown
// after the generic fetch error.
constexpr std::size_t MANUAL_SUMMARY_CHARS = 200;
constexpr std::size_t ERROR_TEXT_CHARS = 100;

// The first n characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return text.substr(0, i);
}

bool starts_with_http(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

bool is_hex(const std::string& text) {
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

Response manual_entry_form(const std::string& url, const std::string& note, const std::string& tags) {
  return _respond(
      "<h1>add url (manual entry)</h1><p><strong>" + esc(url) +
      "</strong> blocks automated access. You can still save it manually:</p>"
      "<form method=\"post\" action=\"/add/manual\">" +
      _csrf_field() + "<input type=\"hidden\" name=\"url\" value=\"" + esc(url) +
      "\"><input type=\"hidden\" name=\"note\" value=\"" + esc(note) +
      "\"><input type=\"hidden\" name=\"tags\" value=\"" + esc(tags) +
      "\"><label>Title:</label><br><input name=\"manual_title\" size=\"50\" placeholder=\"page title\" required>"
      "<br><br><label>Description:</label><br><textarea name=\"manual_description\" rows=\"4\" cols=\"50\" "
      "placeholder=\"what is this site about?\" required></textarea><br><br>"
      "<button type=\"submit\">save manually</button></form><a href=\"/\">back</a>");
}

// Replaces the tags of the page stored under url, when there is one, and commits.
void set_tags_by_url(const std::string& url, const std::string& tags) {
  db::PooledConnection db = db::get_db();
  db::Transaction transaction(*db, /*immediate=*/true);  // read then write, beside background writers
  if (auto page_id = db::find_page_id_by_url(*db, url)) {
    _set_page_tags(*page_id, tags, *db);
  }
  transaction.commit();
}

// The add form, its url and note fields holding the values given.
Response add_form_page(const std::string& msg, const std::string& url, const std::string& note) {
  return _respond(
      "<h1>add url</h1><p>Add a site to your index</p><form method=\"post\" action=\"/add\">" + _csrf_field() +
      "<input name=\"url\" placeholder=\"https://example.com\" size=\"50\"" +
      (url.empty() ? std::string() : " value=\"" + esc(url) + "\"") +
      "><br><br>"
      "<input name=\"note\" placeholder=\"why are you saving this? (optional)\" size=\"50\"" +
      (note.empty() ? std::string() : " value=\"" + esc(note) + "\"") +
      "><br><br>"
      "<input name=\"tags\" placeholder=\"tags (comma-separated, e.g. solarpunk, mesh)\" size=\"50\"><br><br>"
      "<button type=\"submit\">index</button></form><p>" +
      msg + "</p><a href=\"/\">back</a>");
}

}  // namespace

std::string _get_bookmark_token() {
  std::string token = settings::get(settings::BOOKMARK_TOKEN);
  if (token.empty()) {
    token = random_hex(16);
    settings::set(settings::BOOKMARK_TOKEN, token);
  }
  return token;
}

std::string bookmarklet_script(const std::string& token) {
  return "javascript:void(fetch('http://localhost:" + std::to_string(gateway::GATEWAY_PORT.load()) +
         "/bookmark?url='+encodeURIComponent(location.href)+'&token=" + token +
         "').then(r=>r.text()).then(t=>alert(t)).catch(()=>alert('murelin not running')))";
}

Response handle_add_form(const std::string& msg, const std::string& action_type) {
  if (action_type == "subscribe") {
    return _respond(
        "<h1>subscribe</h1><p>Subscribe to a friend's Murelin instance to sync their index</p>"
        "<form method=\"post\" action=\"/subscriptions/add\">" +
        _csrf_field() +
        "<input name=\"dest_hash\" placeholder=\"destination hash (32 hex chars)\" size=\"50\"><br><br>"
        "<button type=\"submit\">subscribe</button></form>"
        "<p><small>or <a href=\"/add\">add a single site</a></small></p><p>" +
        msg + "</p><a href=\"/\">back</a>");
  }
  return add_form_page(msg, "", "");
}

Response handle_share_target(const FormFields& query) {
  // Share sheets differ: some send the address as url, many put it inside text beside the
  // page's title. Only the form is filled; nothing is saved until the user presses index.
  std::string url = strip_text(query.first("url"));
  std::string text = strip_text(query.first("text"));
  if (url.empty()) {
    for (const char* scheme : {"https://", "http://"}) {
      const std::size_t at = text.find(scheme);
      if (at == std::string::npos) continue;
      const std::size_t end = text.find_first_of(" \t\r\n", at);
      url = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      text = strip_text(text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end)));
      break;
    }
  }
  const std::string title = strip_text(query.first("title"));
  const std::string note = !title.empty() ? title : text;
  return add_form_page("", url, note);
}

Response handle_add_submit(const FormFields& body) {
  std::string url = strip_text(body.first("url"));
  const std::string note = strip_text(body.first("note"));
  const std::string tags = strip_text(body.first("tags"));
  const std::string input_type = body.first("input_type", "url");
  const std::string reticulum_dest = without_angle_brackets(strip_text(body.first("reticulum_dest")));

  if (input_type == "url") {
    if (url.empty()) return handle_add_form("URL is required.");
    try {
      url = db::clean_url(url);
    } catch (const ValueError& e) {
      // A port or bracket the canonical form cannot take apart: the same answer as a target
      // the fetcher refuses, rather than a gateway error.
      return handle_add_form("Error: " + esc(e.what()));
    }
    if (!starts_with_http(url)) return handle_add_form("URL must start with http:// or https://");
  } else {
    // Saving a mesh destination as a page: no page sends this variant, and the fetcher refuses
    // such a URL, so it ends in the error answer below.
    if (reticulum_dest.empty()) return handle_add_form("Reticulum destination hash is required.");
    if (reticulum_dest.size() != 32 || !is_hex(reticulum_dest)) {
      return handle_add_form("Invalid reticulum destination hash. Must be 32 hex characters.");
    }
    url = "reticulum:" + reticulum_dest;
  }

  try {
    db::index_url(url, note, reticulum_dest);
    if (!tags.empty()) set_tags_by_url(url, tags);
    return handle_add_form("Indexed: " + esc(url));
  } catch (const db::BlockedSiteError&) {
    return manual_entry_form(url, note, tags);
  } catch (const ValueError& e) {
    return handle_add_form("Error: " + esc(e.what()));
  } catch (const std::exception& e) {
    return handle_add_form("Error: could not fetch or index that URL. " + esc(first_chars(e.what(), ERROR_TEXT_CHARS)));
  }
}

Response handle_add_manual_submit(const FormFields& body) {
  std::string url = strip_text(body.first("url"));
  const std::string note = strip_text(body.first("note"));
  const std::string tags = strip_text(body.first("tags"));
  const std::string title = strip_text(body.first("manual_title"));
  const std::string description = strip_text(body.first("manual_description"));

  if (url.empty()) return handle_add_form("URL is required.");
  try {
    url = db::clean_url(url);
  } catch (const ValueError& e) {
    return handle_add_form("Error: " + esc(e.what()));
  }
  if (title.empty() || description.empty()) {
    return handle_add_form("Title and description are required for manual entry.");
  }

  {
    db::PooledConnection db = db::get_db();
    std::int64_t page_id = 0;
    {
      // The write lock from the start: a background writer (the catch-up embedder, an import)
      // committing between this transaction's first read and its first write would refuse the
      // save at once instead of letting it wait its turn.
      db::Transaction transaction(*db, /*immediate=*/true);
      // An existing page keeps its id, links, tags and reticulum_dest.
      page_id = db::save_manual_page(*db, url, title, description, note, db::local_timestamp(),
                                     first_chars(description, MANUAL_SUMMARY_CHARS));
      if (!tags.empty()) _set_page_tags(page_id, tags, *db);
      transaction.commit();
    }
    if (settings::is_on(settings::SEMANTIC_SEARCH)) {
      try {
        embeddings::store_embeddings(page_id, title, description, *db);
      } catch (const std::exception& e) {
        // The page stays saved; it lacks vectors until the next reindex.
        if (db->in_transaction()) db->rollback();
        print_line(std::string("Error generating embeddings: ") + e.what());
      }
    }
  }
  return handle_add_form("Added manually: <a href=\"" + esc(url) + "\" rel=\"noreferrer noopener\">" + esc(title) +
                         "</a>");
}

Response handle_bookmark(const FormFields& query) {
  const StringMap cors{{"Access-Control-Allow-Origin", "*"}};
  const std::string token = query.first("token");
  // Made before anything else is looked at: the first call, even without a token, creates it.
  const std::string expected = _get_bookmark_token();
  if (token.empty() || !constant_time_equals(token, expected)) {
    return _text_response("error: invalid or missing token", 403, cors);
  }
  std::string url;
  try {
    url = db::clean_url(strip_text(query.first("url")));
  } catch (const ValueError&) {
    url.clear();  // an address the canonical form cannot take apart is no usable url
  }
  if (url.empty() || !starts_with_http(url)) return _text_response("error: invalid url", 200, cors);
  try {
    return _text_response("ok: " + db::index_url(url), 200, cors);
  } catch (const std::exception& e) {
    return _text_response(std::string("error: ") + e.what(), 200, cors);
  }
}

}  // namespace murelin::handlers
