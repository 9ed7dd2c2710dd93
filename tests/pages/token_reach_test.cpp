// What an API token reaches through the program's own route table: the library, never the
// account (tokens, password, network access, signed-in devices, settings, the backup), and
// whatever a token sends there changes nothing.
#include <set>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pages/routes.h"
#include "store/db.h"
#include "store/password.h"
#include "store/session_store.h"
#include "store/settings.h"
#include "store/token_store.h"
#include "support/temp_home.h"
#include "web/text_codec.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;

// Everything a route of the account could change, read straight from the database.
struct AccountState {
  std::vector<std::pair<std::string, std::string>> settings;
  std::int64_t live_tokens = 0, sessions = 0;
  bool operator==(const AccountState&) const = default;
};

AccountState account_state() {
  AccountState state;
  db::PooledConnection db = db::get_db();
  auto stmt = db->prepare("SELECT key, value FROM settings ORDER BY key");
  while (stmt.step()) state.settings.emplace_back(stmt.column_text("key"), stmt.column_text("value"));
  state.live_tokens = db->query_int("SELECT count(*) FROM api_tokens WHERE revoked_at = ''").value_or(-1);
  state.sessions = db->query_int("SELECT count(*) FROM sessions").value_or(-1);
  return state;
}

// The routes marked as the account's are exactly these: a route added to the account's pages
// must be marked too, and a library route must not be.
TEST(TokenReachTest, TheAccountRoutesAreMarked) {
  const RouteTable& routes = page_routes();
  std::set<std::string> marked;
  for (const auto& route : routes.get_exact) {
    if (!route.account_action.empty()) marked.insert("GET " + std::string(route.path));
  }
  for (const auto& route : routes.get_by_name) {
    if (!route.account_action.empty()) marked.insert("GET " + std::string(route.prefix));
  }
  for (const auto& route : routes.get_by_id) {
    if (!route.account_action.empty()) marked.insert("GET " + std::string(route.prefix));
  }
  for (const auto& route : routes.post_exact) {
    if (!route.account_action.empty()) marked.insert("POST " + std::string(route.path));
  }
  for (const auto& route : routes.post_by_id) {
    if (!route.account_action.empty()) marked.insert("POST " + std::string(route.prefix));
  }
  for (const auto& list : {&routes.patch_by_id, &routes.delete_by_id}) {
    for (const auto& route : *list) EXPECT_TRUE(route.account_action.empty()) << route.prefix;
  }
  const std::set<std::string> expected = {
      "GET /style",         "GET /export/backup.db", "POST /style",        "POST /style/reset",
      "POST /style/vacuum", "POST /network",         "POST /password",     "POST /style/tokens",
      "POST /style/tokens/revoke/", "POST /sessions/revoke/",
  };
  EXPECT_EQ(marked, expected);
}

// Each route of the account, asked with a read-write and with a read-only token (with a valid
// CSRF token beside it, so only the token's reach stops it): a JSON 403 naming what a token
// cannot do (also to a read-only token), and nothing changes. The same form without a token does change things.
TEST_F(DatabaseTest, TokensChangeNothingOfTheAccount) {
  const std::string write = db::create_api_token("extension", false).secret;
  const std::string read = db::create_api_token("script", true).secret;
  const std::int64_t other_token = db::create_api_token("phone", false).token.id;
  db::create_session("Firefox", "192.0.2.7");
  const std::int64_t session_id = db::list_sessions().at(0).id;
  db::set_password("correct horse battery");
  settings::set(settings::LISTEN_ADDRESS, "");
  struct Row {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Row> rows = {
      {"GET", "/style", {}},
      {"GET", "/export/backup.db", {}},
      {"POST", "/style", {{"site_name", "Hacked"}, {"template", "<script>steal()</script>{{content}}"}}},
      {"POST", "/style/reset", {}},
      {"POST", "/style/vacuum", {}},
      {"POST", "/network", {{"listen_address", "0.0.0.0:8443"}, {"allowed_hosts", "evil.example"}}},
      {"POST", "/password", {{"current_password", "correct horse battery"}, {"new_password", "attacker chosen 1"}}},
      {"POST", "/style/tokens", {{"token_name", "minted"}}},
      {"POST", "/style/tokens/revoke/" + std::to_string(other_token), {}},
      {"POST", "/sessions/revoke/" + std::to_string(session_id), {}},
  };
  const AccountState before = account_state();
  for (const Row& row : rows) {
    for (const auto& [token, read_only] : {std::pair{write, false}, std::pair{read, true}}) {
      SCOPED_TRACE(row.method + " " + row.path + (read_only ? " (read-only token)" : " (read-write token)"));
      Request r;
      r.method = row.method;
      r.path = row.path;
      r.authorization = "Bearer " + token;
      r.cookies.set("_csrf", "tok");
      r.body.append("_csrf", "tok");
      for (const auto& [name, value] : row.fields) r.body.append(name, value);
      const Response response = dispatch_page_request(r);
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.content_type, "application/json");
      EXPECT_NE(response.body.find("An API token cannot "), std::string::npos) << response.body;
      EXPECT_EQ(response.body_file, nullptr);
      EXPECT_EQ(account_state(), before);
    }
  }
  // The same form without a token, with its CSRF token, is the user's own and goes through.
  Request own;
  own.method = "POST";
  own.path = "/style/tokens";
  own.cookies.set("_csrf", "tok");
  own.body.append("_csrf", "tok");
  own.body.append("token_name", "minted");
  EXPECT_EQ(dispatch_page_request(own).status, 200);
  EXPECT_EQ(account_state().live_tokens, before.live_tokens + 1);
}

// A token still reaches the library: search, read, the JSON API and the library's forms.
TEST_F(DatabaseTest, TokensStillReachTheLibrary) {
  const std::string write = db::create_api_token("extension", false).secret;
  const std::string read = db::create_api_token("script", true).secret;
  for (const auto& [method, path, token] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/", read}, {"GET", "/pages", read}, {"GET", "/api/pages", read}, {"GET", "/api/tags", read},
           {"GET", "/tags", write}, {"GET", "/export", read}, {"POST", "/subscriptions/syncall", write}}) {
    Request r;
    r.method = method;
    r.path = path;
    r.authorization = "Bearer " + token;
    const Response response = dispatch_page_request(r);
    EXPECT_NE(response.status, 403) << method << " " << path << ": " << response.body;
    EXPECT_NE(response.status, 401) << method << " " << path;
  }
}

// Under /api/ a malformed id or paging parameter is a JSON 400 with a message, as scripts read.
TEST_F(DatabaseTest, ApiPagesRefusesMalformedIdsAndPagingAsJson) {
  const std::string write = db::create_api_token("extension", false).secret;
  struct Case {
    std::string method, target;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/pages/abc", 400},
      {"GET", "/api/pages/1.5", 400},
      {"GET", "/api/pages/" + std::string(23, '1'), 400},
      {"PATCH", "/api/pages/abc", 400},
      {"DELETE", "/api/pages/1.5", 400},
      {"GET", "/api/pages?limit=0", 400},
      {"GET", "/api/pages?limit=101", 400},
      {"GET", "/api/pages?limit=x", 400},
      {"GET", "/api/pages?offset=x", 400},
      {"GET", "/api/pages?offset=-1", 400},
      {"GET", "/api/search?q=a&p=x", 400},
      {"GET", "/api/search?q=a&p=0", 400},
      {"GET", "/api/pages/12345", 404},
      {"GET", "/api/nowhere", 404},
      {"GET", "/api/pages?limit=100&offset=0", 200},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    const std::size_t question = c.target.find('?');
    r.path = c.target.substr(0, question);
    if (question != std::string::npos) r.query = decode_form(c.target.substr(question + 1));
    r.authorization = "Bearer " + write;
    const Response response = dispatch_page_request(r);
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.content_type, "application/json");
    if (c.status != 200) {
      EXPECT_EQ(response.body.rfind("{\n  \"error\": \"", 0), 0u) << response.body;
    }
  }
}

}  // namespace
}  // namespace murelin::handlers
