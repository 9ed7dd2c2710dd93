// The API tokens block of the customize page, through the routes: made (shown once, behind the
// CSRF check), listed with their use, revoked.
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/routes.h"
#include "store/token_store.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts the same "_csrf" value in the cookie and the form, which is the pair the check compares.
// With csrf false the cookie remains and the field is missing, so the request should end in 403.
Request form_post(const std::string& path, std::vector<std::pair<std::string, std::string>> fields, bool csrf = true) {
  Request r;
  r.method = "POST";
  r.path = path;
  r.cookies.set("_csrf", "tok");
  if (csrf) r.body.append("_csrf", "tok");
  for (const auto& [name, value] : fields) r.body.append(name, value);
  return r;
}

std::string settings_page() {
  Request r;
  r.path = "/style";
  return dispatch_page_request(r).body;
}

// One token's life in order, each step relying on the state the last one left: the empty list
// first, then making, listing and revoking.
TEST_F(DatabaseTest, TokensAreMadeShownOnceListedAndRevokedOnTheCustomizePage) {
  EXPECT_THAT(settings_page(), HasSubstr("<p><small>No API tokens yet.</small></p><form method=\"post\" "
                                         "action=\"/style/tokens\"><input type=\"hidden\" name=\"_csrf\""));

  EXPECT_EQ(dispatch_page_request(form_post("/style/tokens", {{"token_name", "x"}}, false)).status, 403);
  // The refused request must not have made a token either.
  EXPECT_TRUE(db::list_api_tokens().empty());
  EXPECT_THAT(dispatch_page_request(form_post("/style/tokens", {})).body,
              HasSubstr("<p>No token made: A token needs a name.</p>"));

  // The angle brackets in the name show whether it is escaped, both here and later in the list.
  const Response made =
      dispatch_page_request(form_post("/style/tokens", {{"token_name", "<laptop>"}, {"read_only", "1"}}));
  EXPECT_EQ(made.status, 200);
  // The page contains the secret, so no cache may keep a copy of it.
  EXPECT_EQ(made.headers.get("Cache-Control"), "no-store");
  std::smatch found;
  // A secret is "murelin_" and 64 lower-case hex digits. The test stops if it is not found, since
  // found[1] is read next.
  ASSERT_TRUE(std::regex_search(made.body, found, std::regex("<code class=\"new-token\">(murelin_[0-9a-f]{64})</code>")));
  const std::string token = found[1];
  EXPECT_THAT(made.body, HasSubstr("New API token <b>&lt;laptop&gt;</b> (read-only): "));
  // Asserted first because the next line dereferences the result.
  ASSERT_TRUE(db::find_api_token(token));
  EXPECT_TRUE(db::find_api_token(token)->read_only);

  // Listed with its use, never shown again.
  const std::string page = settings_page();
  EXPECT_THAT(page, Not(HasSubstr(token)));
  // Read straight after the page was rendered with no token lookup in between, so the times in
  // both should agree.
  const db::ApiToken listed = db::list_api_tokens().at(0);
  EXPECT_THAT(page, HasSubstr("<tr><td>&lt;laptop&gt;</td><td>read-only</td><td>" + listed.created_at + "</td><td>" +
                              listed.last_used_at + "</td><td><form method=\"post\" action=\"/style/tokens/revoke/" +
                              std::to_string(listed.id) + "\"><input type=\"hidden\" name=\"_csrf\""));

  const std::string revoke = "/style/tokens/revoke/" + std::to_string(listed.id);
  // Without the CSRF field the token has to stay valid, which the lookup below confirms.
  EXPECT_EQ(dispatch_page_request(form_post(revoke, {}, false)).status, 403);
  EXPECT_TRUE(db::find_api_token(token));
  EXPECT_THAT(dispatch_page_request(form_post(revoke, {})).body, HasSubstr("<p>API token revoked.</p>"));
  EXPECT_FALSE(db::find_api_token(token));
  // Revoking twice is harmless and says that there is no such token.
  EXPECT_THAT(dispatch_page_request(form_post(revoke, {})).body, HasSubstr("<p>No such API token.</p>"));
  EXPECT_THAT(settings_page(), HasSubstr("No API tokens yet."));
}

// A second live token of the same name is refused on the form, with the reason.
TEST_F(DatabaseTest, ASecondTokenOfTheSameNameIsRefused) {
  EXPECT_THAT(dispatch_page_request(form_post("/style/tokens", {{"token_name", "laptop"}})).body,
              HasSubstr("New API token <b>laptop</b>"));
  // Being read-only does not make the name a different one. The quotes around it arrive as &quot;
  // because the reason is escaped on the page.
  EXPECT_THAT(dispatch_page_request(form_post("/style/tokens", {{"token_name", "laptop"}, {"read_only", "1"}})).body,
              HasSubstr("<p>No token made: A token named &quot;laptop&quot; exists already: give this one another "
                        "name, or revoke that one first.</p>"));
  // Still one token: the refused request added nothing beside the first.
  EXPECT_EQ(db::list_api_tokens().size(), 1u);
}

}  // namespace
}  // namespace murelin::handlers
