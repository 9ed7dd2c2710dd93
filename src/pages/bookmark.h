// The bookmarklet: the token that guards the bookmark endpoint, and the script of the link that
// the settings page offers for the browser's bookmarks bar.
#pragma once

#include <string>

namespace murelin::handlers {

// The bookmarklet token: the setting bookmark_token, or, when it is absent or empty, 32
// lower-case hex characters from 16 secure random bytes, stored then and never changed later.
// Reads and writes the setting without a lock: call it from the HTTP server thread only.
// Throws on a storage failure.
std::string _get_bookmark_token();

// The bookmarklet link's target (a javascript: URL), as raw text: the caller escapes it with
// esc before placing it in an href. Clicked on a page, it sends that page's address and token
// to /bookmark on the port this server listens on (gateway::GATEWAY_PORT) and shows the answer
// text in an alert, or "murelin not running" when the request fails.
std::string bookmarklet_script(const std::string& token);

}  // namespace murelin::handlers
