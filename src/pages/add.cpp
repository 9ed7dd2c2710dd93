// Adding pages one at a time: the add form and its submission (fetch and index), the manual
// entry offered when a site refuses automated access, and the bookmarklet endpoint.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "base/errors.h"
#include "library/index.h"
#include "pages/add_page.h"
#include "pages/bookmark.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/clean_url.h"
#include "store/db.h"
#include "store/fetch.h"
#include "store/settings.h"
#include "web/csrf.h"
#include "web/gateway.h"
#include "web/responses.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

bool starts_with_http(const std::string& url) { return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0; }

// The attribute ' value="..."' with the value escaped, or nothing for an empty value.
std::string value_attribute(const std::string& value) {
  return value.empty() ? std::string() : " value=\"" + esc(value) + "\"";
}

// What the user typed or a share sheet sent, carried from form to form so that nothing of it is
// lost when a save fails.
struct TypedAddition {
  std::string url, note, tags;
  std::string title;  // the manual entry's title, for a site that refuses automated access
  std::string description;
};

Response manual_entry_form(const std::string& url, const TypedAddition& typed, const std::string& msg = "") {
  return _respond(
      "<h1>add url (manual entry)</h1><p><strong>" + esc(url) +
      "</strong> blocks automated access. You can still save it manually:</p>"
      "<form method=\"post\" action=\"/add/manual\">" +
      _csrf_field() + "<input type=\"hidden\" name=\"url\" value=\"" + esc(url) +
      "\"><input type=\"hidden\" name=\"note\" value=\"" + esc(typed.note) +
      "\"><input type=\"hidden\" name=\"tags\" value=\"" + esc(typed.tags) +
      "\"><label>Title:</label><br><input name=\"manual_title\" size=\"50\" placeholder=\"page title\" required" +
      value_attribute(typed.title) +
      "><br><br><label>Description:</label><br><textarea name=\"manual_description\" rows=\"4\" cols=\"50\" "
      "placeholder=\"what is this site about?\" required>" +
      esc(typed.description) +
      "</textarea><br><br>"
      "<button type=\"submit\">save manually</button></form>" +
      (msg.empty() ? std::string() : "<p>" + msg + "</p>") + "<a href=\"/\">back</a>");
}

// The add form, its fields holding the values given; a title (from a share sheet, or typed
// into a manual entry) rides along hidden, ready for the manual entry.
Response add_form_page(const std::string& msg, const TypedAddition& typed) {
  return _respond(
      "<h1>add url</h1><p>Add a site to your index</p><form method=\"post\" action=\"/add\">" + _csrf_field() +
      "<input name=\"url\" placeholder=\"https://example.com\" size=\"50\"" + value_attribute(typed.url) +
      "><br><br>"
      "<input name=\"note\" placeholder=\"why are you saving this? (optional)\" size=\"50\"" +
      value_attribute(typed.note) +
      "><br><br>"
      "<input name=\"tags\" placeholder=\"tags (comma-separated, e.g. solarpunk, mesh)\" size=\"50\"" +
      value_attribute(typed.tags) + "><br><br>" +
      (typed.title.empty() ? std::string()
                           : "<input type=\"hidden\" name=\"manual_title\" value=\"" + esc(typed.title) + "\">") +
      "<button type=\"submit\">index</button></form><p>" + msg + "</p><a href=\"/\">back</a>");
}

// The first http(s) address in text and the text without it (trimmed); "" and text when none.
std::pair<std::string, std::string> split_first_url(const std::string& text) {
  std::size_t at = std::string::npos;
  for (const char* scheme : {"https://", "http://"}) at = std::min(at, text.find(scheme));
  if (at == std::string::npos) return {"", text};
  const std::size_t end = text.find_first_of(" \t\r\n", at);
  std::string url = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  const std::string before = strip_text(text.substr(0, at));
  const std::string after = end == std::string::npos ? "" : strip_text(text.substr(end));
  return {url, before.empty() || after.empty() ? before + after : before + " " + after};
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
  return add_form_page(msg, {});
}

Response handle_share_target(const FormFields& query) {
  // Share sheets differ: some send the address as url, many put it inside text beside the
  // page's title. The title names the page, so it waits in the manual entry's title (for a site
  // that refuses automated access), never in the note, which says why the page is kept. Only
  // the form is filled; nothing is saved until the user presses index.
  TypedAddition typed;
  typed.url = strip_text(query.first("url"));
  auto [url_in_text, rest] = split_first_url(strip_text(query.first("text")));
  if (typed.url.empty()) {
    typed.url = url_in_text;
  } else if (!url_in_text.empty() && url_in_text != typed.url) {
    rest = strip_text(query.first("text"));  // another address: part of what the user wrote
  }
  // Text that was only the address adds nothing; anything more is the user's own words.
  typed.note = rest;
  typed.title = strip_text(query.first("title"));
  return add_form_page("", typed);
}

Response handle_add_submit(const FormFields& body) {
  UrlAddition addition{body.first("url"), body.first("note"), body.first("tags"), body.first("input_type", "url"),
                       body.first("reticulum_dest")};
  const TypedAddition typed{addition.url, addition.note, addition.tags, body.first("manual_title"), ""};
  const AddOutcome outcome = add_page_by_url(addition);
  switch (outcome.kind) {
    case AddOutcome::Kind::saved:
      return handle_add_form("Indexed: " + esc(outcome.url));
    case AddOutcome::Kind::blocked:
      return manual_entry_form(outcome.url, typed);
    case AddOutcome::Kind::refused:
    case AddOutcome::Kind::failed:
      break;
  }
  // Whatever went wrong, the form comes back as typed: a link shared from a phone is not lost.
  return add_form_page(esc(outcome.reason), typed);
}

Response handle_add_manual_submit(const FormFields& body) {
  const TypedAddition typed{body.first("url"), body.first("note"), body.first("tags"), body.first("manual_title"),
                            body.first("manual_description")};
  const AddOutcome outcome = add_page_by_hand({typed.url, typed.note, typed.tags, typed.title, typed.description});
  if (outcome.kind != AddOutcome::Kind::saved) {
    // A manual entry without its address cannot be made again: back to the add form then.
    if (strip_text(typed.url).empty()) return add_form_page(esc(outcome.reason), typed);
    return manual_entry_form(strip_text(typed.url), typed, esc(outcome.reason));
  }
  return handle_add_form("Added manually: <a href=\"" + esc(outcome.url) + "\" rel=\"noreferrer noopener\">" +
                         esc(outcome.title) + "</a>");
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
