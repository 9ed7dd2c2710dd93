/*
 * Draws the settings page's token block and carries out its two forms, make and revoke. Both
 * handlers change the token store first and then hand handle_style_form a message, so the page
 * they answer with tells the outcome. Those messages are markup, which is why a token's name, its
 * secret and a refusal's reason pass through esc before they are joined in.
 */
#include "pages/api_tokens_section.h"

#include "base/errors.h"
#include "pages/handlers.h"
#include "store/token_store.h"
#include "web/csrf.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

std::string api_token_section() {
  std::string html =
      "<h2>API tokens</h2><p>Scripts and browser extensions use the JSON API under /api/ with a token, sent as "
      "<code>Authorization: Bearer TOKEN</code>. A read-only token can search and read, nothing else.</p>";
  const std::vector<db::ApiToken> tokens = db::list_api_tokens();
  if (tokens.empty()) {
    html += "<p><small>No API tokens yet.</small></p>";
  } else {
    html += "<table class=\"api-tokens\"><tr><th>name</th><th>access</th><th>created</th><th>last used</th><th></th></tr>";
    for (const db::ApiToken& token : tokens) {
      // An empty last_used_at stands for a token not used yet. Each row has a revoke form of its
      // own, with the token's id in the address and its own CSRF field.
      html += "<tr><td>" + esc(token.name) + "</td><td>" + (token.read_only ? "read-only" : "read and write") +
              "</td><td>" + esc(token.created_at) + "</td><td>" +
              (token.last_used_at.empty() ? "never" : esc(token.last_used_at)) +
              "</td><td><form method=\"post\" action=\"/style/tokens/revoke/" + std::to_string(token.id) + "\">" +
              _csrf_field() + "<button type=\"submit\">revoke</button></form></td></tr>";
    }
    html += "</table>";
  }
  // The browser applies maxlength and required to this form alone. A request sent by other means
  // can hold any name, so handle_token_create still has to deal with a refusal from the store.
  html += "<form method=\"post\" action=\"/style/tokens\">" + _csrf_field() +
          "<input type=\"text\" name=\"token_name\" placeholder=\"name, e.g. laptop extension\" size=\"30\" "
          "maxlength=\"" + std::to_string(db::MAX_TOKEN_NAME_CHARS) + "\" required> "
          "<label><input type=\"checkbox\" name=\"read_only\" value=\"1\"> read-only</label> "
          "<button type=\"submit\">make token</button></form>";
  return html;
}

Response handle_token_create(const FormFields& body) {
  // A browser leaves an unticked checkbox out of the form, so the field's presence is the answer
  // and its value is not looked at.
  const bool read_only = body.contains("read_only");
  std::string message;
  try {
    const db::NewApiToken made = db::create_api_token(body.first("token_name"), read_only);
    message = "New API token <b>" + esc(made.token.name) + "</b>" + (read_only ? " (read-only)" : "") +
              ": <code class=\"new-token\">" + esc(made.secret) +
              "</code><br>Copy it now: it is not shown again.";
  } catch (const ValueError& refused) {
    message = "No token made: " + esc(refused.what());
  }
  Response response = handle_style_form(message);
  // The page holds the token's only copy the user gets; no cache should keep another.
  response.headers.set("Cache-Control", "no-store");
  return response;
}

// The store's result picks the message: false means that no token was revoked under this id.
Response handle_token_revoke(std::int64_t token_id) {
  return handle_style_form(db::revoke_api_token(token_id) ? "API token revoked." : "No such API token.");
}

}  // namespace murelin::handlers
