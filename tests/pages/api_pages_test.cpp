// The page API through the whole dispatch (routes, token check, handlers), as a script or the
// browser extension uses it.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/percent.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "store/token_store.h"
#include "support/page_server.h"
#include "support/private_network.h"
#include "support/temp_home.h"
#include "web/json.h"
#include "web/text_codec.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

using ::testing::HasSubstr;

// Shared fixture for the API tests. SetUp makes a token that may write, call() sends it with each
// request unless told otherwise, and json(), error_of() and page_count() read back the answer and
// the table.
class ApiPagesTest : public murelin::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // Stored before the first request, so every save and search in these tests runs with the same
    // setting.
    db::set_setting("semantic_search", "0");
    // The secret is kept because call() has to present it. The false makes a token that may write;
    // one made with true is answered 403 on writes.
    writer_ = db::create_api_token("writer", false).secret;
  }

  // Builds the request by hand from one target string: "/api/pages?limit=2" becomes the path
  // "/api/pages" and the decoded query field limit=2. An empty token sends no Authorization at
  // all, which is how the tests ask anonymously.
  Response call(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& token = "default", const std::string& content_type = "application/json") {
    Request r;
    r.method = method;
    const auto question = target.find('?');
    // Without a question mark find() gives npos, and substr(0, npos) keeps the whole target as the
    // path.
    r.path = target.substr(0, question);
    if (question != std::string::npos) r.query = decode_form(target.substr(question + 1));
    // The word "default" stands for writer_ because a default argument cannot name a non-static
    // member.
    const std::string& presented = token == "default" ? writer_ : token;
    if (!presented.empty()) r.authorization = "Bearer " + presented;
    // POST and PATCH carry a content type even when the body is empty, so an empty body is refused
    // as malformed JSON and not for its type. A GET or DELETE without a body sets neither field.
    if (!body.empty() || method == "POST" || method == "PATCH") {
      r.content_type = content_type;
      r.raw_body = body;
    }
    return dispatch_page_request(r);
  }

  // An EXPECT and not an ASSERT, since ASSERT macros need a function returning void. A wrong
  // content type is recorded as a failure and the body is still parsed.
  static Value json(const Response& response) {
    EXPECT_EQ(response.content_type, "application/json");
    return parse_json(response.body);
  }
  static std::string error_of(const Response& response) { return json(response).as_map().get("error").as_text(); }

  // A query without a value gives -1, which can match none of the counts expected here.
  static std::int64_t page_count() { return db::get_db()->query_int("SELECT count(*) FROM pages").value_or(-1); }

  std::string writer_;
};

std::vector<std::string> tag_names(const Value& page) {
  std::vector<std::string> names;
  // The list stays in a named local so that it outlives the loop even if as_list() hands out a
  // reference into it.
  const Value tags = page.as_map().get("tags");
  for (const Value& tag : tags.as_list()) names.push_back(tag.as_text());
  return names;
}

// The add form's message for the same fields, as shown (escaped) on the page.
std::string form_message(const FormFields& body, bool manual) {
  // The two ways of adding have separate submit handlers, so the case says which one matches its
  // JSON: a body with title or text counts as manual entry.
  const std::string html = (manual ? handle_add_manual_submit(body) : handle_add_submit(body)).body;
  // Works from the end of the page: finds the last back link, then the nearest "<p>" before it,
  // and cuts out what lies between. The 3 is the length of "<p>", so "<p>URL is required.</p>"
  // followed by the link gives "URL is required."
  const auto end = html.rfind("</p><a href=\"/\">back</a>");
  const auto start = html.rfind("<p>", end);
  return html.substr(start + 3, end - start - 3);
}

// Sends each faulty entry twice, as JSON and as the matching form, and expects the same reason
// from both. A change of wording in one place only fails here.
TEST_F(ApiPagesTest, RefusalsCarryTheAddFormsReasons) {
  // JSON title and text correspond to the form's manual_title and manual_description. Blank and
  // absent addresses share one reason, and port 99999 is refused because it lies above 65535.
  struct {
    std::string json;
    FormFields form;
    bool manual;
    std::string reason;
  } cases[] = {
      {R"({"url": "  "})", {}, false, "URL is required."},
      {R"({})", {}, false, "URL is required."},
      {R"({"url": "example.com"})", decode_form("url=example.com"), false, "URL must start with http:// or https://"},
      {R"({"url": "http://example.com:99999/"})", decode_form("url=http://example.com:99999/"), false,
       "Error: Port out of range 0-65535"},
      {R"({"url": "http://127.0.0.1:1/<x>"})", decode_form("url=http://127.0.0.1:1/%3Cx%3E"), false,
       "Error: URL resolves to blocked address: 127.0.0.1"},
      {R"({"url": "https://m.test", "title": "T"})", decode_form("url=https://m.test&manual_title=T"), true,
       "Title and description are required for manual entry."},
      {R"({"title": "T", "text": "D"})", decode_form("manual_title=T&manual_description=D"), true,
       "URL is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Response response = call("POST", "/api/pages", c.json);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(error_of(response), c.reason);
    // JSON carries the reason as plain text while the page escapes it, so only the form's side is
    // compared through esc().
    EXPECT_EQ(form_message(c.form, c.manual), templates::esc(c.reason));
  }
  // Each refusal has to come before any row is written.
  EXPECT_EQ(page_count(), 0);
}

// Follows one manual entry from saving to lookup. All spellings of the address have to lead to one
// row, or saving again would make a second page.
TEST_F(ApiPagesTest, ManualEntriesAreSavedAndFoundByTheirCanonicalAddress) {
  const Response added = call("POST", "/api/pages",
                              R"({"url": "http://www.M.test/page/", "note": " why ", "tags": ["Mesh", " solar"],
                                  "title": "My <title>", "text": "about caf\u00e9s"})");
  // Stops here on failure, because everything below uses the id from this answer.
  ASSERT_EQ(added.status, 201) << added.body;
  const Value page = json(added);
  const std::int64_t id = page.as_map().get("id").as_int();
  EXPECT_EQ(page.as_map().get("url").as_text(), "https://m.test/page");
  EXPECT_EQ(page.as_map().get("title").as_text(), "My <title>");
  EXPECT_EQ(page.as_map().get("note").as_text(), "why");
  EXPECT_EQ(page.as_map().get("summary").as_text(), "about caf\xC3\xA9s");
  // Tags are trimmed and lower-cased, so "Mesh" and " solar" come back as mesh and solar.
  EXPECT_EQ(tag_names(page), (std::vector<std::string>{"mesh", "solar"}));
  EXPECT_EQ(added.headers.get("Location"), "/api/pages/" + std::to_string(id));

  // Tags as one comma-separated string; the same address again keeps the id.
  const Response again =
      call("POST", "/api/pages", R"({"url": "https://m.test/page", "tags": "a, B", "title": "T", "text": "x"})");
  // Saving a known address is also answered 201. The new tags replace the old ones and are not
  // merged: mesh and solar are gone afterwards.
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(json(again).as_map().get("id").as_int(), id);
  EXPECT_EQ(tag_names(json(again)), (std::vector<std::string>{"a", "b"}));

  // A utm_source parameter and a fragment do not count towards the address. An empty missing= is
  // not the value null, so it still gives 404, and an address with an impossible port is 400 even
  // with missing=null.
  struct {
    std::string target;
    int status;
  } lookups[] = {
      {"/api/pages?url=" + percent_encode("http://m.test/page/?utm_source=feed#top"), 200},
      {"/api/pages?url=https%3A%2F%2FWWW.m.test%2Fpage", 200},
      {"/api/pages/" + std::to_string(id), 200},
      {"/api/pages?url=https%3A%2F%2Fm.test%2Fother", 404},
      {"/api/pages?url=https%3A%2F%2Fm.test%2Fother&missing=", 404},
      {"/api/pages?url=http%3A%2F%2Fm.test%3A99999%2F", 400},
      {"/api/pages?url=http%3A%2F%2Fm.test%3A99999%2F&missing=null", 400},
      {"/api/pages/" + std::to_string(id + 1), 404},
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.target);
    // The empty entry is spelled std::string() because a braced list of a string and a literal has
    // no single element type to deduce.
    for (const std::string& token : {writer_, std::string()}) {  // reading needs no token on loopback
      const Response response = call("GET", lookup.target, "", token);
      EXPECT_EQ(response.status, lookup.status);
      if (lookup.status == 200) EXPECT_EQ(json(response).as_map().get("id").as_int(), id);
    }
  }

  // Asked with missing=null, an address with nothing saved is an answer, not a failure.
  const Response absent = call("GET", "/api/pages?url=https%3A%2F%2Fm.test%2Fother&missing=null");
  EXPECT_EQ(absent.status, 200);
  // The body is the JSON value null, still sent as application/json, which json() checks on the
  // way.
  EXPECT_TRUE(json(absent).is_null()) << absent.body;
  // When the page exists, missing=null makes no difference to the answer.
  const Response present = call("GET", "/api/pages?url=https%3A%2F%2Fm.test%2Fpage&missing=null");
  EXPECT_EQ(present.status, 200);
  EXPECT_EQ(json(present).as_map().get("id").as_int(), id);
}

// Pages are saved in the order 1, 2, 3, so the newest is 3 and each expected list counts down.
TEST_F(ApiPagesTest, ListsNewestFirstWithLimitAndOffset) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(call("POST", "/api/pages",
                   R"({"url": "https://l.test/)" + std::to_string(i) + R"(", "title": "T", "text": "x"})")
                  .status,
              201);
  }
  // Also checks the total on each call: it counts all saved pages, so it stays 3 even when limit=2
  // returns only two.
  auto urls = [&](const std::string& target) {
    const Value listed = json(call("GET", target));
    EXPECT_EQ(listed.as_map().get("total").as_int(), 3);
    std::vector<std::string> out;
    const Value pages = listed.as_map().get("pages");
    for (const Value& page : pages.as_list()) out.push_back(page.as_map().get("url").as_text());
    return out;
  };
  EXPECT_EQ(urls("/api/pages"), (std::vector<std::string>{"https://l.test/3", "https://l.test/2", "https://l.test/1"}));
  EXPECT_EQ(urls("/api/pages?limit=2"), (std::vector<std::string>{"https://l.test/3", "https://l.test/2"}));
  // Skipping the two newest leaves one page, fewer than the limit allows.
  EXPECT_EQ(urls("/api/pages?limit=2&offset=2"), (std::vector<std::string>{"https://l.test/1"}));
  EXPECT_EQ(urls("/api/pages?limit=100").size(), 3u);
  // The highest limit is 100. A limit of 101 is refused with 400 and not cut down to 100, and so
  // are zero, a negative offset and anything that is not a number.
  for (const char* bad : {"/api/pages?limit=0", "/api/pages?limit=x", "/api/pages?offset=-1", "/api/pages?limit=1000",
                          "/api/pages?limit=101", "/api/pages?offset=x"}) {
    EXPECT_EQ(call("GET", bad).status, 400) << bad;
  }
}

TEST_F(ApiPagesTest, PatchChangesOnlyWhatItNamesAndDeleteRemovesPageAndLoneTags) {
  const std::int64_t id = json(call("POST", "/api/pages",
                                    R"({"url": "https://e.test", "note": "n", "tags": "keep, lone", "title": "T", "text": "x"})"))
                              .as_map().get("id").as_int();
  // A second page shares the tag "keep", so that tag must survive when the first page drops it,
  // while "lone" has no other page.
  call("POST", "/api/pages", R"({"url": "https://f.test", "tags": "keep", "title": "F", "text": "x"})");
  const std::string path = "/api/pages/" + std::to_string(id);

  // Fields left out of a PATCH keep their values: only the title changes, and it is trimmed.
  Value page = json(call("PATCH", path, R"({"title": " New title "})"));
  EXPECT_EQ(page.as_map().get("title").as_text(), "New title");
  EXPECT_EQ(page.as_map().get("note").as_text(), "n");
  EXPECT_EQ(tag_names(page), (std::vector<std::string>{"keep", "lone"}));

  // An empty string and an empty list are values too, unlike an absent field, so they clear the
  // note and the tags.
  page = json(call("PATCH", path, R"({"note": "", "tags": []})"));
  EXPECT_EQ(page.as_map().get("title").as_text(), "New title");
  EXPECT_EQ(page.as_map().get("note").as_text(), "");
  EXPECT_TRUE(tag_names(page).empty());
  // The tag no page carries any more is gone; the other keeps its count.
  EXPECT_EQ(call("GET", "/api/tags").body, to_json(List{Map{{"name", "keep"}, {"count", 1}}}));

  // The body is valid here, so the 404 can only come from the id.
  EXPECT_EQ(call("PATCH", "/api/pages/999", R"({"note": "x"})").status, 404);
  const Response deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(json(deleted).as_map().get("deleted").as_int(), id);
  // Deleting the same page again is a 404 and not a repeated success.
  EXPECT_EQ(call("DELETE", path).status, 404);
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_EQ(page_count(), 1);
}

// Covers what is turned down before the fields are used: a wrong type is 415, too many bytes 413,
// and bad JSON or a field of the wrong kind 400.
TEST_F(ApiPagesTest, BodiesMustBeJsonObjectsWithinTheLimit) {
  const std::string manual = R"({"url": "https://b.test", "title": "T", "text": "x"})";
  struct {
    std::string body, content_type;
    int status;
    std::string error;  // a part of it
  } cases[] = {
      {"url=https://b.test", "application/x-www-form-urlencoded", 415, "application/json"},
      {manual, "text/plain", 415, "application/json"},
      {manual, "", 415, "application/json"},
      {R"({"url": "https://b.test", "title": "T", "text": ")" + std::string(1024 * 1024, 'x') + "\"}",
       "application/json", 413, "larger than 1048576 bytes"},
      {R"({"url": "https://b.test",)", "application/json", 400, "Malformed JSON: parse error at line 1, column 26"},
      {"{\n  \"url\": x}", "application/json", 400, "Malformed JSON: parse error at line 2, column 10"},
      {"", "application/json", 400, "Malformed JSON: "},
      {R"(["https://b.test"])", "application/json", 400, "The body must be a JSON object."},
      {R"({"url": 5})", "application/json", 400, "\"url\" must be a string."},
      {R"({"url": "https://b.test", "tags": ["a", 1]})", "application/json", 400, "\"tags\" must be a list of strings"},
      {R"({"url": "https://b.test", "note": {"a": 1}})", "application/json", 400, "\"note\" must be a string."},
      {R"({"a":[[[[[[[[[[1]]]]]]]]]]})", "application/json", 400, "Malformed JSON"},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the trace, since one of the bodies is over a megabyte.
    SCOPED_TRACE(c.body.substr(0, 60) + " as " + c.content_type);
    const Response response = call("POST", "/api/pages", c.body, "default", c.content_type);
    EXPECT_EQ(response.status, c.status);
    EXPECT_THAT(error_of(response), HasSubstr(c.error));
  }
  EXPECT_EQ(page_count(), 0);
  // The media type is matched without regard to case, and a charset parameter after it is
  // accepted.
  EXPECT_EQ(call("POST", "/api/pages", manual, "default", "Application/JSON; charset=utf-8").status, 201);
  // PATCH applies the same content type rule as POST.
  EXPECT_EQ(call("PATCH", "/api/pages/1", "note=x", "default", "application/x-www-form-urlencoded").status, 415);
}

// Separates two refusals: 401 when no valid token is presented, 403 when the token is valid but
// read-only.
TEST_F(ApiPagesTest, WritesNeedALiveTokenThatMayWrite) {
  const db::NewApiToken reader = db::create_api_token("reader", true);
  const db::NewApiToken revoked = db::create_api_token("old", false);
  // Revoking goes by id, while the secret stays at hand so the test can still present it.
  db::revoke_api_token(revoked.token.id);
  const std::string manual = R"({"url": "https://t.test", "title": "T", "text": "x"})";
  struct {
    std::string token;
    int status;
  } cases[] = {{"", 401}, {reader.secret, 403}, {revoked.secret, 401}, {"murelin_" + std::string(64, '0'), 401}};
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", "/api/pages", manual, c.token).status, c.status);
    // No page has been saved, yet the answer is 401 or 403 and never 404: the token is checked
    // before the page is looked up.
    EXPECT_EQ(call("PATCH", "/api/pages/1", R"({"note": "x"})", c.token).status, c.status);
    EXPECT_EQ(call("DELETE", "/api/pages/1", "", c.token).status, c.status);
  }
  EXPECT_EQ(page_count(), 0);
  EXPECT_EQ(call("GET", "/api/pages", "", reader.secret).status, 200);
  EXPECT_EQ(call("GET", "/api/search?q=x", "", reader.secret).status, 200);
  // Reading works without a token, but a token that is presented must be valid. A revoked one is
  // refused and not treated as an anonymous request.
  EXPECT_EQ(call("GET", "/api/pages", "", revoked.secret).status, 401);
}

TEST_F(ApiPagesTest, AFailedWriteLeavesNothingBehind) {
  // Saved without tags and before the trigger exists, so the tags table is still empty and the old
  // note is there to compare with.
  const std::int64_t id =
      json(call("POST", "/api/pages", R"({"url": "https://h.test", "note": "old", "title": "T", "text": "x"})"))
          .as_map().get("id").as_int();
  // From here on every tag link fails, after the page's own writes in the same transaction.
  db::get_db()->exec(
      "CREATE TRIGGER refuse_tags BEFORE INSERT ON page_tags BEGIN SELECT RAISE(ABORT, 'tags refused'); END");

  // RAISE(ABORT) undoes only the statement that failed. The page row written earlier in the
  // transaction disappears only if the write is rolled back as a whole.
  const Response added =
      call("POST", "/api/pages", R"({"url": "https://i.test", "tags": "a", "title": "T", "text": "x"})");
  EXPECT_EQ(added.status, 500);
  EXPECT_THAT(error_of(added), HasSubstr("tags refused"));
  // Changes the note and the tags together, so a note of "new" afterwards would mean that half of
  // the change was kept.
  const Response patched = call("PATCH", "/api/pages/" + std::to_string(id), R"({"note": "new", "tags": "a"})");
  EXPECT_EQ(patched.status, 500);

  auto db = db::get_db();
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages WHERE url = 'https://i.test'"), 0);
  EXPECT_EQ(db->query_text("SELECT note FROM pages WHERE id = ?", id), "old");
  // The trigger guards the link table, not this one, so a tag row added for the failed link must
  // have been rolled back too.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM tags"), 0);
}

// Fetching needs a target outside the blocked networks: a page server in a network namespace.
class ApiFetchTest : public ApiPagesTest {
 protected:
  // The namespace is entered before anything else is set up. The base SetUp is then called by
  // hand, because this override replaces it and without it writer_ would stay empty and call()
  // would send no token.
  void SetUp() override {
    if (!murelin::testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
    ApiPagesTest::SetUp();
  }
};

TEST_F(ApiFetchTest, FetchedPagesAreSavedLikeTheAddFormSavesThem) {
  // "/missing" is left out on purpose, so the server itself supplies the 404 used further down.
  murelin::testing::PageServer server({
      {"/ok", "<html><head><title>Kites &amp; more</title></head><body><p>All about kites.</p></body></html>"},
      {"/wall", "<html><head><title>Just a moment...</title></head><body>Checking your browser</body></html>"},
      {"/other", "<html><head><title>Other</title></head><body><p>Else.</p></body></html>"},
  });
  const std::string url = server.url("/ok");
  // No title or text is given, so the page is fetched and both come from the server's HTML. The
  // entity in its title is decoded: "Kites &amp; more" is stored as "Kites & more".
  const Response added = call("POST", "/api/pages", R"({"url": ")" + url + R"(", "note": "n", "tags": ["Kites"]})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(json(added).as_map().get("title").as_text(), "Kites & more");
  EXPECT_EQ(tag_names(json(added)), (std::vector<std::string>{"kites"}));

  const Response blocked = call("POST", "/api/pages", R"({"url": ")" + server.url("/wall") + R"("})");
  // A bot wall has its own status, 422, and sets manual_entry so that a client can offer manual
  // entry without reading the message.
  EXPECT_EQ(blocked.status, 422);
  EXPECT_EQ(error_of(blocked), server.url("/wall") + " blocks automated access. You can still save it manually.");
  EXPECT_TRUE(json(blocked).as_map().get("manual_entry").as_bool());

  const Response missing = call("POST", "/api/pages", R"({"url": ")" + server.url("/missing") + R"("})");
  // The target's own 404 is reported as 502, with the original status only in the text. A plain
  // 404 would read as if the API had no such page.
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(error_of(missing), "Error: could not fetch or index that URL. HTTP error 404");

  // Tags that cannot be stored take the fetched page with them.
  db::get_db()->exec(
      "CREATE TRIGGER refuse_tags BEFORE INSERT ON page_tags BEGIN SELECT RAISE(ABORT, 'tags refused'); END");
  const std::string other = server.url("/other");
  // The same tag failure is 500 for a manual entry but 502 here, where it comes out of the fetch
  // and index step.
  EXPECT_EQ(call("POST", "/api/pages", R"({"url": ")" + other + R"(", "tags": "x"})").status, 502);
  // Only "/ok" is left of the four addresses tried.
  EXPECT_EQ(page_count(), 1);
  // The add form shares the path: its message says so, and nothing was saved either.
  EXPECT_EQ(form_message(decode_form("url=" + percent_encode(other) + "&tags=x"), false),
            "Error: could not fetch or index that URL. tags refused");
  EXPECT_EQ(page_count(), 1);
}

}  // namespace
}  // namespace murelin::handlers
