/*
 * Drives the dispatcher with hand-built requests and small route tables, and reads from the
 * answers which check or handler had the last word. Handlers echo the id or name they were given
 * or count their runs, so a status and a body are enough to tell where a request ended. Small
 * helpers build the request and pick the table, and the tests then walk rows of cases. The rows
 * fix an order: a presented token is judged first, a form POST without one must pass the CSRF
 * check, and only then does the path decide between 200, 400 and 404.
 */
#include "web/dispatcher.h"

#include "support/temp_home.h"
#include "web/csrf.h"
#include "web/responses.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;

// A table of the pages' shape: an exact path, a name prefix, id prefixes for both methods.
// Each handler answers with what it was given, so a test sees what the routing passed on.
const RouteTable& test_routes() {
  // Built once, on the first call, by a lambda run on the spot. Being static, the table outlives
  // the call, so returning it by reference is sound.
  static const RouteTable routes = [] {
    RouteTable table;
    table.get_exact = {{"/", [](const Request&) { return _text_response("home"); }}};
    // The handler gets the rest of the path after the prefix, already percent-decoded: /tags/a%20b
    // arrives as "a b".
    table.get_by_name = {
        {"/tags/", [](const std::string& name, const Request&) { return _text_response("tag " + name); }}};
    table.get_by_id = {{"/edit/", [](std::int64_t id, const Request&) { return _text_response("edit " + std::to_string(id)); }},
                       {"/delete/", [](std::int64_t id, const Request&) { return _text_response("delete " + std::to_string(id)); }}};
    // Shares the /edit/ prefix with the GET table but answers "save", so a request routed by the
    // wrong method shows in the body.
    table.post_by_id = {{"/edit/", [](std::int64_t id, const Request&) { return _text_response("save " + std::to_string(id)); }}};
    // check_token stays unset here; WithoutATokenCheckNoTokenIsValid relies on that.
    return table;
  }();
  return routes;
}

// Shortens the calls that use the common table. The qualified name reaches the two-argument
// function of the enclosing namespace, which this wrapper's own name would otherwise hide from
// plain lookup.
Response dispatch_request(const Request& request) { return handlers::dispatch_request(test_routes(), request); }

// Leaves the method at its default; the tests that loop over cases overwrite it.
Request get(std::string path) {
  Request r;
  r.path = std::move(path);
  return r;
}

// An empty cookie or field is left out altogether instead of being sent empty, so "" in a row of
// cases means absent.
Request post(std::string path, std::string cookie, std::string field) {
  Request r;
  r.method = "POST";
  r.path = std::move(path);
  if (!cookie.empty()) r.cookies.set("_csrf", cookie);
  if (!field.empty()) r.body.append("_csrf", field);
  return r;
}

// Keeps the order and any repeats, so comparing with a full list also catches a header that moved
// or was set twice.
std::vector<std::string> header_names(const Response& response) {
  std::vector<std::string> names;
  for (const auto& [name, value] : response.headers) names.push_back(name);
  return names;
}

// _csrf_field() takes no request: it renders the token that the latest dispatch settled on. Each
// check of the field must therefore follow its own dispatch, before another one replaces the
// token.
TEST_F(DatabaseTest, NewTokenIsSetAsCookieAndUsedInFields) {
  Response response = dispatch_request(get("/nowhere"));
  EXPECT_EQ(response.status, 404);
  std::string cookie = *response.headers.find("Set-Cookie");
  ASSERT_EQ(cookie.rfind("_csrf=", 0), 0u);
  // "_csrf=" takes 6 characters and the token 64, so the attributes begin at 6 + 64 = 70.
  std::string token = cookie.substr(6, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cookie.substr(70), "; SameSite=Strict; HttpOnly; Path=/");
  EXPECT_EQ(_csrf_field(), "<input type=\"hidden\" name=\"_csrf\" value=\"" + token + "\">");
  EXPECT_EQ(header_names(response),
            (std::vector<std::string>{"Set-Cookie", "X-Frame-Options", "X-Content-Type-Options",
                                      "Content-Security-Policy"}));

  // A token the browser already holds is kept, not replaced. It goes back unchanged in the cookie
  // but HTML-escaped in the field, where a raw < or quote could break out of the attribute.
  Request again = get("/nowhere");
  again.cookies.set("_csrf", "<given>");
  EXPECT_EQ(*dispatch_request(again).headers.find("Set-Cookie"), "_csrf=<given>; SameSite=Strict; HttpOnly; Path=/");
  EXPECT_EQ(_csrf_field(), "<input type=\"hidden\" name=\"_csrf\" value=\"&lt;given&gt;\">");
}

// The unrouted path separates the two stages: 404 means the CSRF check let the request through,
// 403 that it stopped it before routing. With a matching token, /edit/x gets as far as the id
// parser and gives 400.
TEST_F(DatabaseTest, PostsNeedMatchingToken) {
  struct {
    Request request;
    int status;
  } cases[] = {
      {post("/nowhere", "tok", "tok"), 404},       // passes the check, then no route
      {post("/nowhere", "tok", "other"), 403},
      {post("/nowhere", "tok", ""), 403},
      {post("/nowhere", "", "tok"), 403},          // a new token is made, which the field cannot match
      {post("/nowhere", "t\xC3\xA9", "t\xC3\xA9"), 403},  // non-ASCII tokens never match
      {post("/edit/x", "tok", "tok"), 400},
  };
  for (const auto& c : cases) {
    Response response = dispatch_request(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.path << " " << c.request.body.first("_csrf");
    if (c.status == 403) {
      EXPECT_NE(response.body.find("<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>"), std::string::npos);
    }
  }
}

// An id must fill the whole rest of the path, with an optional sign: +7 gives 7, while "12/", "
// 12" and an empty rest give 400. Twenty nines exceed the largest 64-bit id, 9223372036854775807,
// and are refused, not wrapped. A prefix matches only with its final slash, so /edit is 404 but
// /edit/ is 400. A known path with an unrouted method is 404 as well.
TEST_F(DatabaseTest, RoutingPassesIdsAndNamesAndAnswersMalformedOnes) {
  struct {
    std::string method, path;
    int status;
    std::string body;  // checked when the status is 200
  } cases[] = {
      {"GET", "/", 200, "home"},
      {"GET", "/edit/12", 200, "edit 12"},
      {"GET", "/edit/-3", 200, "edit -3"},
      {"GET", "/delete/+7", 200, "delete 7"},
      {"GET", "/tags/a%20b", 200, "tag a b"},
      {"GET", "/edit/x", 400, ""},
      {"GET", "/edit/", 400, ""},
      {"GET", "/edit/12/", 400, ""},
      {"GET", "/edit/ 12", 400, ""},
      {"GET", "/edit", 404, ""},
      {"GET", "/tags/", 400, ""},
      {"GET", "/nothing", 404, ""},
      {"DELETE", "/", 404, ""},
      {"GET", "/delete/99999999999999999999", 400, ""},
  };
  for (const auto& c : cases) {
    Request r = get(c.path);
    r.method = c.method;
    Response response = dispatch_request(r);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body) << c.path;
    }
  }
  // The same path shape as the GET rows, now answered from the POST table.
  Request save = post("/edit/5", "tok", "tok");
  EXPECT_EQ(dispatch_request(save).body, "save 5");
}

// Only a path on this site survives as a redirect target; anything else becomes "/". A leading
// slash alone is not enough, because browsers read //evil.test/ as another host.
TEST_F(DatabaseTest, BuildersAndSecurityHeaders) {
  EXPECT_EQ(*_redirect("/pages").headers.find("Location"), "/pages");
  EXPECT_EQ(*_redirect("https://evil.test/").headers.find("Location"), "/");
  EXPECT_EQ(*_redirect("//evil.test/").headers.find("Location"), "/");
  EXPECT_EQ(*_redirect("pages").headers.find("Location"), "/");
  EXPECT_TRUE(_redirect("/").body.empty());

  Response json = _json_response(Map{{"title", "caf\xC3\xA9"}});
  EXPECT_EQ(json.body, "{\n  \"title\": \"caf\\u00e9\"\n}");
  // No reason phrase is given for 418, so the heading holds the number alone, unlike "403
  // Forbidden".
  EXPECT_EQ(_error(418).body.find("<h1>418</h1>") != std::string::npos, true);
}

// "ab" against "abc" covers a text that is only a prefix of the other: equal leading bytes must
// not count as a match.
TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(constant_time_equals("abc", "abc"));
  EXPECT_FALSE(constant_time_equals("abc", "abd"));
  EXPECT_FALSE(constant_time_equals("abc", "ab"));
  EXPECT_EQ(new_csrf_token().size(), 64u);
  EXPECT_NE(new_csrf_token(), new_csrf_token());
}

// Cookies are left out of the value form, so a browser's session data does not travel with a
// request passed on this way.
TEST(RequestMapTest, MeshFormRoundTripsAndToleratesOddPayloads) {
  Request r;
  r.path = "/api/sites";
  r.query.append("since", "2024-01-01T00:00:00");
  Value v = r.to_value();
  EXPECT_FALSE(v.as_map().contains("cookies"));
  Request back = Request::from_value(v);
  EXPECT_EQ(back.path, "/api/sites");
  EXPECT_EQ(back.query.first("since"), "2024-01-01T00:00:00");

  // Parts of the wrong type are dropped, not reported: the number 5 is no method, so GET stands,
  // and the missing path becomes "/". In the list for "a" the 1 is skipped and "x" kept, and the
  // bare text "y" counts as one value.
  Request odd = Request::from_value(Map{{"method", 5}, {"query", Map{{"a", List{1, "x"}}, {"b", "y"}}}});
  EXPECT_EQ(odd.method, "GET");
  EXPECT_EQ(odd.path, "/");
  EXPECT_EQ(odd.query.all("a"), std::vector<std::string>{"x"});
  EXPECT_EQ(odd.query.first("b"), "y");
  EXPECT_EQ(Request::from_value(Value("junk")).path, "/");
}

// The API's shape: a form route and API routes of every method, and tokens "write" and "read"
// (read-only); every other presented token is unknown.
Response dispatch_with_tokens(const Request& request) {
  static const RouteTable routes = [] {
    RouteTable table;
    // The text is captured by value because the returned handler runs long after this call's
    // parameter is gone.
    auto says = [](std::string what) { return [what](const Request&) { return _text_response(what); }; };
    auto says_id = [](std::string what) {
      return [what](std::int64_t id, const Request&) { return _text_response(what + " " + std::to_string(id)); };
    };
    table.get_exact = {{"/api/pages", says("list")}};
    table.post_exact = {{"/api/pages", says("add")}, {"/add", says("form add")}};
    table.patch_by_id = {{"/api/pages/", says_id("patch")}};
    table.delete_by_id = {{"/api/pages/", says_id("delete")}};
    // The flag in TokenGrant means read-only: false may write, true may not. An empty result marks
    // the token as unknown, which the dispatcher answers with 401.
    table.check_token = [](std::string_view presented) -> std::optional<TokenGrant> {
      if (presented == "write") return TokenGrant{false};
      if (presented == "read") return TokenGrant{true};
      return std::nullopt;
    };
    return table;
  }();
  return handlers::dispatch_request(routes, request);
}

// A presented Bearer token decides before the CSRF pair is looked at: on /add, a wrong or
// read-only token is refused even with a matching cookie and field. The scheme is matched without
// regard to case and blanks around the token are dropped, so "bearer \t write " works, while
// "Bearer" with nothing after it is an invalid token, not a missing one.
TEST_F(DatabaseTest, ApiTokensAuthenticateWritesAndStandInForTheCsrfToken) {
  struct {
    std::string method, path, authorization;
    bool csrf;  // a matching CSRF cookie and field
    int status;
    std::string body;  // the handler's answer when it ran, else a part of the JSON error
  } cases[] = {
      // Reading needs no token; a presented token must still be valid.
      {"GET", "/api/pages", "", false, 200, "list"},
      {"GET", "/api/pages", "Bearer read", false, 200, "list"},
      {"GET", "/api/pages", "Bearer wrong", false, 401, "Invalid or revoked API token."},
      {"GET", "/api/pages", "Bearer", false, 401, "Invalid or revoked API token."},
      // Another scheme is no token at all.
      {"GET", "/api/pages", "Basic dXNlcjpwYXNz", false, 200, "list"},
      // Every change to the API needs a token that may write, a CSRF cookie or not.
      {"POST", "/api/pages", "", false, 401, "An API token is required"},
      {"POST", "/api/pages", "", true, 401, "An API token is required"},
      {"POST", "/api/pages", "Basic dXNlcjpwYXNz", true, 401, "An API token is required"},
      {"POST", "/api/pages", "Bearer wrong", true, 401, "Invalid or revoked API token."},
      {"POST", "/api/pages", "Bearer read", true, 403, "may only search and read"},
      {"POST", "/api/pages", "Bearer write", false, 200, "add"},
      {"POST", "/api/pages", "bearer \t write ", false, 200, "add"},
      {"PATCH", "/api/pages/4", "", false, 401, "An API token is required"},
      {"PATCH", "/api/pages/4", "Bearer read", false, 403, "may only search and read"},
      {"PATCH", "/api/pages/4", "Bearer write", false, 200, "patch 4"},
      {"PATCH", "/api/pages/x", "Bearer write", false, 400, ""},
      {"DELETE", "/api/pages/4", "", false, 401, "An API token is required"},
      {"DELETE", "/api/pages/4", "Bearer read", false, 403, "may only search and read"},
      {"DELETE", "/api/pages/4", "Bearer write", false, 200, "delete 4"},
      {"DELETE", "/", "", false, 404, ""},
      {"PUT", "/api/pages", "Bearer write", false, 404, ""},
      // Form routes: the CSRF check, unless a token that may write authenticates the request.
      {"POST", "/add", "", true, 200, "form add"},
      {"POST", "/add", "", false, 403, ""},
      {"POST", "/add", "Bearer write", false, 200, "form add"},
      {"POST", "/add", "Bearer read", true, 403, "may only search and read"},
      {"POST", "/add", "Bearer wrong", true, 401, "Invalid or revoked API token."},
  };
  for (const auto& c : cases) {
    // post() supplies the cookie and field; the method is then overwritten, so a CSRF pair can go
    // with any method.
    Request r = c.csrf ? post(c.path, "tok", "tok") : get(c.path);
    r.method = c.method;
    r.authorization = c.authorization;
    const Response response = dispatch_with_tokens(r);
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.authorization + "]");
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.body);
    } else if (!c.body.empty()) {
      // Token refusals are JSON on the form route /add too. Rows with an empty body check the
      // status alone.
      EXPECT_EQ(response.content_type, "application/json");
      EXPECT_NE(response.body.find(c.body), std::string::npos) << response.body;
    }
    // HTTP requires a 401 to name the scheme that would be accepted.
    if (c.status == 401) {
      EXPECT_EQ(response.headers.get("WWW-Authenticate").rfind("Bearer", 0), 0u);
    }
  }
}

// The CSRF pair matches, so the 401 can only come from the token: without a check_token function a
// presented token is refused, not ignored.
TEST_F(DatabaseTest, WithoutATokenCheckNoTokenIsValid) {
  Request r = post("/edit/5", "tok", "tok");
  r.authorization = "Bearer anything";
  EXPECT_EQ(dispatch_request(r).status, 401);
}

}  // namespace
}  // namespace murelin::handlers

namespace murelin::handlers {
namespace {

// A table with routes of the account beside the library's, counting the handlers that ran.
int account_handlers_run = 0;
// The optional third member of a route marks it as one of the account's. Its phrase completes the
// refusal: "make API tokens" is reported as "cannot make API tokens".
Response dispatch_with_account_routes(const Request& request) {
  static const RouteTable routes = [] {
    RouteTable table;
    auto ran = [](const Request&) {
      ++account_handlers_run;
      return _text_response("ran");
    };
    auto ran_id = [](std::int64_t, const Request&) {
      ++account_handlers_run;
      return _text_response("ran");
    };
    auto ran_name = [](const std::string&, const Request&) {
      ++account_handlers_run;
      return _text_response("ran");
    };
    // /library has no phrase and stays open to tokens; /backup has one and is closed even to a
    // token that may write.
    table.get_exact = {{"/library", [](const Request&) { return _text_response("library"); }},
                       {"/backup", ran, "download the backup"}};
    table.get_by_name = {{"/secrets/", ran_name, "read secrets"}};
    table.post_exact = {{"/library", [](const Request&) { return _text_response("library"); }},
                        {"/tokens", ran, "make API tokens"}};
    table.post_by_id = {{"/tokens/revoke/", ran_id, "revoke API tokens"}};
    table.check_token = [](std::string_view presented) -> std::optional<TokenGrant> {
      if (presented == "write") return TokenGrant{false};
      if (presented == "read") return TokenGrant{true};
      return std::nullopt;
    };
    return table;
  }();
  return handlers::dispatch_request(routes, request);
}

// A token, read-write or read-only, reaches the library's routes and none of the account's: it
// gets a JSON 403 naming what it cannot do, with a CSRF token or not, and the handler never
// runs. Without a token the account's routes answer as before (the CSRF check for a POST).
TEST_F(DatabaseTest, TokensNeverReachTheAccountRoutes) {
  // For POST /tokens without a token, the csrf flag alone turns 403 into 200. With a token it
  // changes nothing, so a valid CSRF pair cannot rescue a request that carries one.
  struct {
    std::string method, path, authorization;
    bool csrf;
    int status;
    std::string says;  // the handler's answer, or a part of the JSON error
  } cases[] = {
      {"GET", "/library", "Bearer read", false, 200, "library"},
      {"POST", "/library", "Bearer write", false, 200, "library"},
      {"GET", "/backup", "Bearer write", false, 403, "cannot download the backup"},
      {"GET", "/backup", "Bearer read", false, 403, "cannot download the backup"},
      {"GET", "/secrets/x", "Bearer write", false, 403, "cannot read secrets"},
      {"POST", "/tokens", "Bearer write", false, 403, "cannot make API tokens"},
      {"POST", "/tokens", "Bearer write", true, 403, "cannot make API tokens"},
      {"POST", "/tokens", "Bearer read", true, 403, "cannot make API tokens"},
      {"POST", "/tokens/revoke/3", "Bearer write", true, 403, "cannot revoke API tokens"},
      {"POST", "/tokens/revoke/3", "Bearer read", false, 403, "cannot revoke API tokens"},
      {"POST", "/library", "Bearer read", false, 403, "may only search and read"},
      {"POST", "/tokens", "", false, 403, ""},
      {"POST", "/tokens", "", true, 200, "ran"},
      {"GET", "/backup", "", false, 200, "ran"},
      {"POST", "/tokens/revoke/3", "", true, 200, "ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " [" + c.authorization + "]" + (c.csrf ? " with CSRF" : ""));
    Request r = c.csrf ? post(c.path, "tok", "tok") : get(c.path);
    r.method = c.method;
    r.authorization = c.authorization;
    // The counter is shared by all rows and by the static table's handlers, so it must start from
    // zero for each request.
    account_handlers_run = 0;
    const Response response = dispatch_with_account_routes(r);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response.body, c.says);
    } else {
      // The status alone would not show a handler that ran before its answer was replaced by a
      // refusal; the counter does.
      EXPECT_EQ(account_handlers_run, 0);
      if (!c.says.empty()) {
        EXPECT_EQ(response.content_type, "application/json");
        EXPECT_NE(response.body.find("\"error\""), std::string::npos);
        EXPECT_NE(response.body.find(c.says), std::string::npos) << response.body;
      }
    }
  }
}

// Under /api/ every refusal of the routing is JSON with a message; elsewhere it is the page.
TEST_F(DatabaseTest, ApiRefusalsAreJson) {
  RouteTable table;
  table.get_by_id = {{"/api/pages/", [](std::int64_t, const Request&) { return _text_response("page"); }},
                     {"/edit/", [](std::int64_t, const Request&) { return _text_response("edit"); }}};
  // PATCH and DELETE reuse the GET routes, so the same malformed ids go through all three methods.
  table.patch_by_id = table.get_by_id;
  table.delete_by_id = table.get_by_id;
  // Accepts whatever token is presented, with write access, so PATCH and DELETE get past
  // authentication and the refusal seen is the routing's own.
  table.check_token = [](std::string_view) { return std::optional<TokenGrant>(TokenGrant{false}); };
  // 1.5 is refused, not cut to 1, and 23 nines overflow a 64-bit id. PUT on a well-formed page
  // path is 404, in JSON as well, since the path's prefix picks the format.
  struct {
    std::string method, path;
    int status;
    bool json;
  } cases[] = {
      {"GET", "/api/pages/abc", 400, true},   {"GET", "/api/pages/1.5", 400, true},
      {"GET", "/api/pages/" + std::string(23, '9'), 400, true}, {"GET", "/api/pages/", 400, true},
      {"PATCH", "/api/pages/x", 400, true},   {"DELETE", "/api/pages/1.5", 400, true},
      {"GET", "/api/nothing", 404, true},     {"PUT", "/api/pages/1", 404, true},
      {"GET", "/edit/abc", 400, false},       {"GET", "/nothing", 404, false},
  };
  for (const auto& c : cases) {
    Request r = get(c.path);
    r.method = c.method;
    r.authorization = "Bearer write";
    const Response response = dispatch_request(table, r);
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(response.status, c.status);
    if (c.json) {
      EXPECT_EQ(response.content_type, "application/json");
      // Position 0 ties the match to the start of the body, so the error object must be the whole
      // answer's beginning, not text inside a page.
      EXPECT_EQ(response.body.rfind("{\n  \"error\": \"", 0), 0u) << response.body;
    } else {
      // Compares the start only, which leaves room for a charset after the type.
      EXPECT_EQ(response.content_type.rfind("text/html", 0), 0u);
    }
  }
}

// The CSRF cookie set on the network listener never travels over plain HTTP.
TEST(DispatcherAccountTest, CsrfCookieIsSecureOnTheNetworkListener) {
  // A fixed cookie keeps the token from being random, so the full header can be compared. The two
  // dispatches differ only in from_network, which must add "; Secure" and nothing else; on the
  // plain local listener the attribute stays off.
  RouteTable table;
  table.get_exact = {{"/", [](const Request&) { return _text_response("home"); }}};
  Request r = get("/");
  r.cookies.set("_csrf", "tok");
  EXPECT_EQ(dispatch_request(table, r).headers.get("Set-Cookie"), "_csrf=tok; SameSite=Strict; HttpOnly; Path=/");
  r.from_network = true;
  EXPECT_EQ(dispatch_request(table, r).headers.get("Set-Cookie"),
            "_csrf=tok; SameSite=Strict; HttpOnly; Path=/; Secure");
}

}  // namespace
}  // namespace murelin::handlers
