/*
 * Builds the responses that handlers return. HTML pages go through templates::wrap_page, which
 * reads the settings, so _respond and _error depend on them; redirects, JSON and plain text do
 * not.
 */
#include "web/responses.h"

#include "web/json.h"
#include "web/templates.h"

namespace murelin::handlers {

Response _respond(std::string_view body_html, int status, bool use_default, std::string_view page_name) {
  Response response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  // wrap_page expects the name as HTML, so it is escaped here; a caller that escapes it too would
  // get it escaped twice.
  response.body = templates::wrap_page(body_html, use_default, templates::esc(page_name));
  return response;
}

Response _redirect(std::string_view location) {
  Response response;
  response.status = 302;
  response.content_type = "text/html; charset=utf-8";
  // The test for empty comes first because front() needs at least one character.
  const bool local = !location.empty() && location.front() == '/' && location.substr(0, 2) != "//";
  response.headers.set("Location", local ? std::string(location) : "/");
  return response;
}

Response _see_other(std::string_view location) {
  Response response = _redirect(location);
  response.status = 303;
  return response;
}

Response _json_response(const Value& data, int status, StringMap headers) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = to_json(data);
  response.headers = std::move(headers);
  return response;
}

Response _text_response(std::string text, int status, StringMap headers) {
  Response response;
  response.status = status;
  response.content_type = "text/plain";
  response.body = std::move(text);
  response.headers = std::move(headers);
  return response;
}

// With no page name given, the title comes from this heading: "404", then the site name.
Response _error(int status) { return _respond("<h1>" + std::to_string(status) + "</h1>", status); }

}  // namespace murelin::handlers
