// Adding pages one at a time: the add form and its submission (fetch and index), the manual
// entry offered when a site refuses automated access, and the bookmarklet endpoint.
#include <cstdint>
#include <exception>
#include <string>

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
  return _respond(
      "<h1>add url</h1><p>Add a site to your index</p><form method=\"post\" action=\"/add\">" + _csrf_field() +
      "<input name=\"url\" placeholder=\"https://example.com\" size=\"50\"><br><br>"
      "<input name=\"note\" placeholder=\"why are you saving this? (optional)\" size=\"50\"><br><br>"
      "<input name=\"tags\" placeholder=\"tags (comma-separated, e.g. solarpunk, mesh)\" size=\"50\"><br><br>"
      "<button type=\"submit\">index</button></form><p>" +
      msg + "</p><a href=\"/\">back</a>");
}

Response handle_add_submit(const FormFields& body) {
  UrlAddition addition{body.first("url"), body.first("note"), body.first("tags"), body.first("input_type", "url"),
                       body.first("reticulum_dest")};
  const AddOutcome outcome = add_page_by_url(addition);
  switch (outcome.kind) {
    case AddOutcome::Kind::saved:
      return handle_add_form("Indexed: " + esc(outcome.url));
    case AddOutcome::Kind::blocked:
      return manual_entry_form(outcome.url, strip_text(addition.note), strip_text(addition.tags));
    case AddOutcome::Kind::refused:
    case AddOutcome::Kind::failed:
      break;
  }
  return handle_add_form(esc(outcome.reason));
}

Response handle_add_manual_submit(const FormFields& body) {
  const AddOutcome outcome = add_page_by_hand({body.first("url"), body.first("note"), body.first("tags"),
                                               body.first("manual_title"), body.first("manual_description")});
  if (outcome.kind != AddOutcome::Kind::saved) return handle_add_form(esc(outcome.reason));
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
