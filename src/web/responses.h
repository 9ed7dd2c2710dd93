// The response builders that every page handler uses.
#pragma once

#include <string>
#include <string_view>

#include "web/messages.h"

namespace murelin::handlers {

// An HTML page: body_html wrapped in the page template (the navigation template when
// use_default is true). The page's title names it by page_name (plain text; escaped here) or,
// when that is "", by the body's first <h1>.
Response _respond(std::string_view body_html, int status = 200, bool use_default = false,
                  std::string_view page_name = {});
// A 302 to location; a location that does not begin with "/" or begins with "//" becomes "/".
Response _redirect(std::string_view location);
// The same as a 303, which a browser follows with a GET: the answer to a form it posted.
Response _see_other(std::string_view location);
// data written as JSON text, with the given headers.
Response _json_response(const Value& data, int status = 200, StringMap headers = {});
Response _text_response(std::string text, int status = 200, StringMap headers = {});
// The page "<h1>{status}</h1>" with that status.
Response _error(int status);

}  // namespace murelin::handlers
