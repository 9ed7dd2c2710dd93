/*
 * Calls the add, manual entry and bookmark handlers directly with form fields, then checks the
 * answer's text together with the rows left in the database. Small helpers build the form, cut the
 * message out of the page and read the stored row back. Loopback addresses are refused as fetch
 * targets, so saves that need a real fetch run in AddFetchTest, against a page server in a network
 * namespace. The gateway port, the HF_ENDPOINT variable and the embedding session outlive a single
 * test, so tests that change them put them back or clear them.
 */
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/page_server.h"
#include "pages/bookmark.h"
#include "pages/handlers.h"
#include "semantic/download_hold.h"
#include "semantic/model.h"
#include "semantic/testing.h"
#include "store/db.h"
#include "store/readable_copy_store.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/csrf.h"
#include "web/gateway.h"
#include "web/templates.h"
#include "support/private_network.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::HasSubstr;
using ::testing::Not;

// A pair with an empty value is left out, so it means the same as not naming the field. A value of
// blanks such as "  " is kept and reaches the handler's own check.
FormFields fields(std::initializer_list<std::pair<std::string, std::string>> values) {
  FormFields out;
  for (const auto& [name, value] : values) {
    if (!value.empty()) out.append(name, value);  // the form decoder drops blank values
  }
  return out;
}

// Works backwards from the end of the page: it finds the last paragraph close that is followed by
// the back link, then the nearest "<p>" before it, and returns what lies between. A page ending in
// "<p>Hi</p>" and that link gives "Hi". The message may hold markup such as a link, but no "<p>"
// of its own, and the page must have the back link.
std::string message_of(const Response& response) {
  const std::string& body = response.body;
  const auto end = body.rfind("</p><a href=\"/\">back</a>");
  const auto start = body.rfind("<p>", end);
  return body.substr(start + 3, end - start - 3);
}

struct StoredPage {
  std::int64_t id = 0;
  std::string title, body, note, summary;
};

// Looks the page up by its exact URL, so callers have to pass the form in which it was saved, not
// the one typed. Returns nullopt when there is no such row.
std::optional<StoredPage> stored(const std::string& url) {
  auto db = db::get_db();
  auto stmt = db->prepare("SELECT id, title, body, note, summary FROM pages WHERE url = ?");
  stmt.bind(1, url);
  if (!stmt.step()) return std::nullopt;
  // Columns are read by position: the SELECT list, these indexes and the order of the struct's
  // fields have to change together.
  return StoredPage{stmt.column_int(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3),
                    stmt.column_text(4)};
}

std::vector<std::string> tags_of(std::int64_t id) { return _get_page_tags(id); }

TEST_F(DatabaseTest, AddFormsCarryTheTokenFirst) {
  // A fixed token lets the expected markup be written out in full. The fragments run from the form
  // tag straight into the hidden token field, which is what proves that the token comes first.
  _set_request_token("tok");
  const std::string index = handle_add_form("<b>hi</b>").body;
  EXPECT_THAT(index, HasSubstr("<h1>add url</h1><p>Add a site to your index</p><form method=\"post\" action=\"/add\"><input "
                               "type=\"hidden\" name=\"_csrf\" value=\"tok\"><input name=\"url\""));
  // The message is put into the page as markup, unescaped, so whoever passes text from outside
  // must escape it first.
  EXPECT_THAT(index, HasSubstr("<button type=\"submit\">index</button></form><p><b>hi</b></p><a href=\"/\">back</a>"));
  const std::string subscribe = handle_add_form("", "subscribe").body;
  EXPECT_THAT(subscribe, HasSubstr("<form method=\"post\" action=\"/subscriptions/add\"><input type=\"hidden\" "
                                   "name=\"_csrf\" value=\"tok\"><input name=\"dest_hash\" placeholder=\"destination hash "
                                   "(32 hex chars)\" size=\"50\">"));
  // An empty message still leaves its empty paragraph, which is what message_of relies on to find
  // one.
  EXPECT_THAT(subscribe, HasSubstr("<p><small>or <a href=\"/add\">add a single site</a></small></p><p></p><a href=\"/\">back</a>"));
}

TEST_F(DatabaseTest, AddSubmitRefusesWhatItCannotFetch) {
  // The cases go from missing input to input refused late. Port 99999 lies above 65535. In the
  // last case the angle brackets are dropped and 32 hex digits in mixed case remain, so the hash
  // itself passes; the address built from it is then refused for having no hostname.
  struct {
    FormFields body;
    std::string message;
  } cases[] = {
      {fields({{"url", "  "}}), "URL is required."},
      {fields({{"url", "example.com"}}), "URL must start with http:// or https://"},
      {fields({{"url", "ftp://example.com/x"}}), "URL must start with http:// or https://"},
      {fields({{"url", "http://example.com:99999/"}}), "Error: Port out of range 0-65535"},
      {fields({{"url", "http://127.0.0.1:1/<x>"}}), "Error: URL resolves to blocked address: 127.0.0.1"},
      {fields({{"input_type", "mesh"}}), "Reticulum destination hash is required."},
      {fields({{"input_type", "mesh"}, {"reticulum_dest", "<abc>"}}),
       "Invalid reticulum destination hash. Must be 32 hex characters."},
      {fields({{"input_type", "mesh"}, {"reticulum_dest", "<0123456789abcdef0123456789ABCDEF>"}}),
       "Error: No hostname in URL: reticulum:0123456789abcdef0123456789ABCDEF"},
  };
  for (const auto& c : cases) {
    Response response = handle_add_submit(c.body);
    // A refusal is an ordinary page with status 200, so the message is the part that tells the
    // cases apart.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(message_of(response), c.message) << c.body.first("url");
  }
  // Checked once after all the cases: one row left by any of them would show here.
  auto db = db::get_db();
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages"), 0);
}

// A link shared from a phone is not lost when saving it fails: whatever the reason, the form
// comes back with the URL, note and tags as typed (and the shared title), beside the reason.
TEST_F(DatabaseTest, FailedAddKeepsTheFormAsTyped) {
  // The three URLs fail for different reasons: no scheme, a port out of range and a blocked
  // address. The form has to come back filled in for each of them.
  struct {
    std::string url, reason;
  } cases[] = {
      {"example.com/kites", "URL must start with http:// or https://"},
      {"http://example.com:99999/", "Error: Port out of range 0-65535"},
      {"http://127.0.0.1:1/x", "Error: URL resolves to blocked address: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Response response = handle_add_submit(
        fields({{"url", c.url}, {"note", "for the \"trip\""}, {"tags", "kites, sea"}, {"manual_title", "Kites"}}));
    EXPECT_EQ(message_of(response), c.reason);
    EXPECT_THAT(response.body, HasSubstr("name=\"url\" placeholder=\"https://example.com\" size=\"50\" value=\"" +
                                         templates::esc(c.url) + "\""));
    // The quotes in the note must be escaped, since a bare one would end the value attribute and
    // cut the note short.
    EXPECT_THAT(response.body, HasSubstr("size=\"50\" value=\"for the &quot;trip&quot;\">"));
    EXPECT_THAT(response.body, HasSubstr("size=\"50\" value=\"kites, sea\">"));
    EXPECT_THAT(response.body, HasSubstr("<input type=\"hidden\" name=\"manual_title\" value=\"Kites\">"));
  }
  // A manual entry that lacks its description comes back as a manual entry, as typed.
  const Response manual = handle_add_manual_submit(
      fields({{"url", "https://m.test/a"}, {"note", "why"}, {"tags", "t"}, {"manual_title", "A <b>"}}));
  EXPECT_EQ(message_of(manual), "Title and description are required for manual entry.");
  // In the manual form the note travels in a hidden field, whereas the normal form shows it in a
  // text field.
  EXPECT_THAT(manual.body, HasSubstr("<input type=\"hidden\" name=\"note\" value=\"why\">"));
  EXPECT_THAT(manual.body, HasSubstr("name=\"manual_title\" size=\"50\" placeholder=\"page title\" required "
                                     "value=\"A &lt;b&gt;\">"));
  auto db = db::get_db();
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages"), 0);
}

TEST_F(DatabaseTest, ManualEntryStoresTitleAndDescription) {
  // With semantic search off, saving does not try to embed the text, so no model is needed here.
  db::set_setting("semantic_search", "0");
  EXPECT_EQ(message_of(handle_add_manual_submit(fields({{"manual_title", "T"}, {"manual_description", "D"}}))),
            "URL is required.");
  EXPECT_EQ(message_of(handle_add_manual_submit(fields({{"url", "https://m.test"}, {"manual_title", "T"}}))),
            "Title and description are required for manual entry.");
  EXPECT_FALSE(stored("https://m.test"));

  // 500 characters are more than the summary holds: the body keeps them all and the summary the
  // first 200.
  const std::string description(500, 'd');
  Response response = handle_add_manual_submit(fields({{"url", " http://www.M.test/page/ "},
                                                       {"note", "why"},
                                                       {"tags", "Mesh, , Solar "},
                                                       {"manual_title", "My <title>"},
                                                       {"manual_description", description}}));
  EXPECT_EQ(message_of(response),
            "Added manually: <a href=\"https://m.test/page\" rel=\"noreferrer noopener\">My &lt;title&gt;</a>");
  auto page = stored("https://m.test/page");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, description);
  EXPECT_EQ(page->summary, std::string(200, 'd'));
  EXPECT_EQ(page->note, "why");
  EXPECT_EQ(tags_of(page->id), (std::vector<std::string>{"mesh", "solar"}));

  // Saving the same URL again without tags or note keeps id, tags and note.
  handle_add_manual_submit(fields({{"url", "https://m.test/page"}, {"manual_title", "New"}, {"manual_description", "x"}}));
  // The second save names the page by its canonical URL and updates the same row: the title is
  // replaced, while the missing note and tags count as "leave as they are", not as "clear".
  auto again = stored("https://m.test/page");
  EXPECT_EQ(again->id, page->id);
  EXPECT_EQ(again->title, "New");
  EXPECT_EQ(again->note, "why");
  EXPECT_EQ(tags_of(page->id), (std::vector<std::string>{"mesh", "solar"}));
}

TEST_F(DatabaseTest, ManualEntryReportsEmbeddingFailureAndStillSaves) {
  // Semantic search counts as on; the model cannot be had, so embedding fails.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  // Dropping the session here keeps a model loaded by an earlier test from being used, which would
  // let the embedding succeed.
  embeddings::_reset_session_for_testing();
  ::testing::internal::CaptureStdout();
  Response response = handle_add_manual_submit(
      fields({{"url", "https://e.test"}, {"manual_title", "E"}, {"manual_description", "text"}}));
  // The embedding error is looked for on standard output; the answer itself still reports the page
  // as added.
  const std::string output = ::testing::internal::GetCapturedStdout();
  ::unsetenv("HF_ENDPOINT");
  EXPECT_THAT(message_of(response), HasSubstr("Added manually: "));
  EXPECT_THAT(output, HasSubstr("Error generating embeddings: "));
  // A URL with just a host is stored with the path "/", so the lookup needs the final slash.
  EXPECT_TRUE(stored("https://e.test/"));
  embeddings::_reset_session_for_testing();
}

// The search goes on one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(DatabaseTest, FailedModelDownloadPausesUntilTenMinutesPassOrTheSettingsAreSaved) {
  // Semantic search counts as on; no model files and no reachable hub. Saves never download
  // (the background embedder does, through _ensure_model), so they try nothing.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  embeddings::_reset_session_for_testing();
  auto now = std::chrono::steady_clock::now();
  // The hold reads the time from `now`, so a step moves ten minutes ahead by adding to the
  // variable instead of waiting.
  embeddings::model_download_hold().set_clock([&] { return now; });
  // The counter lives inside the lambda and gives each save a URL of its own (/1, /2 and so on),
  // so no save is a repeat of an earlier page.
  auto save = [n = 0]() mutable {
    ++n;
    handle_add_manual_submit(fields({{"url", "https://e.test/" + std::to_string(n)},
                                     {"manual_title", "E"},
                                     {"manual_description", "text"}}));
  };
  // The failure is expected and swallowed here; what counts is the output that the attempt
  // printed.
  auto download = [] {
    try {
      embeddings::_ensure_model();
    } catch (const std::exception&) {
    }
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    std::size_t attempts;  // downloads tried by the two attempts after `before`
  };
  // The steps share one hold and one clock, so their order matters. The first failure comes at
  // minute 0. At minute 9 the pause still holds and nothing is tried. At minute 10 it is over: one
  // attempt fails and starts a new pause, which blocks the second. Saving the settings ends that
  // pause at the same minute, so one more attempt is made.
  const std::vector<Step> steps = {
      {"first failure pauses the second attempt", [] {}, 1},
      {"within the pause", [&] { now += std::chrono::minutes(9); }, 0},
      {"after the pause", [&] { now += std::chrono::minutes(1); }, 1},
      {"a settings save ends the pause", [] { handle_style_submit(fields({{"semantic_search", "on"}})); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.before();
    ::testing::internal::CaptureStdout();
    save();
    download();
    save();
    download();
    const std::string output = ::testing::internal::GetCapturedStdout();
    // Each real attempt prints all three texts once, so the three counts have to agree with the
    // step's number.
    EXPECT_EQ(count_of(output, "Downloading "), step.attempts) << output;
    EXPECT_EQ(count_of(output, "Model download failed: "), step.attempts) << output;
    EXPECT_EQ(count_of(output, "; not retrying for 10 minutes.\n"), step.attempts) << output;
    // Both saves report missing embeddings in each step, whether or not a download was tried in
    // between.
    EXPECT_EQ(count_of(output, "Error generating embeddings: "), 2u) << output;
  }
  ::unsetenv("HF_ENDPOINT");
  embeddings::_reset_session_for_testing();
}

TEST_F(DatabaseTest, BookmarkTokenIsMadeOnceAndGuardsTheEndpoint) {
  // The token is checked before the URL: this URL is invalid as well, yet the answer is about the
  // token.
  Response refused = handle_bookmark(fields({{"url", "not a url"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.content_type, "text/plain");
  EXPECT_EQ(refused.body, "error: invalid or missing token");
  // The bookmarklet runs on other sites' pages and shows the answer's text. Without this header
  // the browser would withhold that text from it, so refusals need the header as much as successes
  // do.
  EXPECT_EQ(refused.headers.get("Access-Control-Allow-Origin"), "*");

  const std::string token = db::get_setting("bookmark_token");  // made by that first call, without a token
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Asking again returns the stored token, so bookmarklets already handed out keep working.
  EXPECT_EQ(_get_bookmark_token(), token);

  // The token has to match exactly: a leading blank or two extra bytes at the end are refused with
  // 403. With the right token a bad URL gives status 200 and an "error:" text. A port out of range
  // is reported as an invalid URL, while a blocked address is named.
  struct {
    FormFields query;
    int status;
    std::string text;
  } cases[] = {
      {fields({{"url", "https://x.test"}, {"token", "wrong"}}), 403, "error: invalid or missing token"},
      {fields({{"url", "https://x.test"}, {"token", " " + token}}), 403, "error: invalid or missing token"},
      {fields({{"url", "https://x.test"}, {"token", token + "\xC3\xA9"}}), 403, "error: invalid or missing token"},
      {fields({{"token", token}}), 200, "error: invalid url"},
      {fields({{"url", "example.com"}, {"token", token}}), 200, "error: invalid url"},
      {fields({{"url", "http://x.test:99999"}, {"token", token}}), 200, "error: invalid url"},
      {fields({{"url", "http://127.0.0.1:1/"}, {"token", token}}), 200,
       "error: URL resolves to blocked address: 127.0.0.1"},
  };
  for (const auto& c : cases) {
    Response response = handle_bookmark(c.query);
    EXPECT_EQ(response.status, c.status) << c.query.first("url");
    EXPECT_EQ(response.body, c.text) << c.query.first("url");
    EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(DatabaseTest, BookmarkletAddressesTheServersOwnPort) {
  const int old_port = gateway::GATEWAY_PORT.load();
  gateway::GATEWAY_PORT = 4321;
  const std::string script = bookmarklet_script("abc");
  // The port is shared by the whole process, so it is put back before the result is compared.
  gateway::GATEWAY_PORT = old_port;
  EXPECT_EQ(script,
            "javascript:void(fetch('http://localhost:4321/bookmark?url='+encodeURIComponent(location.href)+'&token=abc')"
            ".then(r=>r.text()).then(t=>alert(t)).catch(()=>alert('murelin not running')))");
}

// Fetching needs a target outside the blocked networks: a page server in a network namespace.
class AddFetchTest : public DatabaseTest {
 protected:
  // Entering the test network comes first, as these tests depend on it. Semantic search is
  // switched off so that adding a page does not also call for the model.
  void SetUp() override {
    if (!murelin::testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
    db::set_setting("semantic_search", "0");
  }
};

TEST_F(AddFetchTest, AddIndexesTagsAndRefreshes) {
  // The title of /ok holds an entity, to show that it is stored decoded as "Kites & more". /wall
  // imitates a browser check, which the handler must recognise as a block although a page was
  // delivered.
  murelin::testing::PageServer server({
      {"/ok", "<html><head><title>Kites &amp; more</title></head><body><p>All about kites.</p></body></html>"},
      {"/wall", "<html><head><title>Just a moment...</title></head><body>Checking your browser</body></html>"},
  });
  const std::string url = server.url("/ok");
  EXPECT_EQ(message_of(handle_add_submit(fields({{"url", url}, {"note", "n1"}, {"tags", "Mesh, , Solar"}}))),
            "Indexed: " + url);
  auto page = stored(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Kites & more");
  EXPECT_EQ(page->note, "n1");
  EXPECT_EQ(tags_of(page->id), (std::vector<std::string>{"mesh", "solar"}));

  // Again without note or tags: same page, note and tags kept.
  handle_add_submit(fields({{"url", url}}));
  EXPECT_EQ(stored(url)->id, page->id);
  EXPECT_EQ(stored(url)->note, "n1");
  EXPECT_EQ(tags_of(page->id), (std::vector<std::string>{"mesh", "solar"}));

  // A new note replaces the old one; the bookmarklet, which sends none, keeps it and the tags.
  handle_add_submit(fields({{"url", url}, {"note", "again"}}));
  EXPECT_EQ(stored(url)->note, "again");
  Response bookmarked = handle_bookmark(fields({{"url", url}, {"token", _get_bookmark_token()}}));
  EXPECT_EQ(bookmarked.body, "ok: Kites & more");
  EXPECT_EQ(stored(url)->note, "again");
  EXPECT_EQ(tags_of(page->id), (std::vector<std::string>{"mesh", "solar"}));

  // A block page leads to the manual entry form for the canonical URL, note and tags.
  _set_request_token("tok");
  const std::string wall = server.url("/wall");
  const std::string manual = handle_add_submit(fields({{"url", wall}, {"note", "a \"b\""}, {"tags", "x"}})).body;
  EXPECT_THAT(manual, HasSubstr("<h1>add url (manual entry)</h1><p><strong>" + wall +
                                "</strong> blocks automated access. You can still save it manually:</p><form "
                                "method=\"post\" action=\"/add/manual\"><input type=\"hidden\" name=\"_csrf\" "
                                "value=\"tok\"><input type=\"hidden\" name=\"url\" value=\"" +
                                wall + "\"><input type=\"hidden\" name=\"note\" value=\"a &quot;b&quot;\">"));
  // Being blocked stores nothing; the page is saved when the manual form is submitted.
  EXPECT_FALSE(stored(wall));

  // The title shared with the page waits in the manual entry's title field.
  const std::string titled =
      handle_add_submit(fields({{"url", wall}, {"manual_title", "Wall & co"}, {"tags", "x"}})).body;
  EXPECT_THAT(titled, HasSubstr("placeholder=\"page title\" required value=\"Wall &amp; co\">"));

  // Any other failure: the generic message with the failure text, and the form as typed.
  const Response missing = handle_add_submit(fields({{"url", server.url("/missing")}, {"note", "n"}, {"tags", "t"}}));
  // The server was given no page at /missing, so it answers 404. This is not taken for a block,
  // and the normal form comes back instead of the manual one.
  EXPECT_EQ(message_of(missing), "Error: could not fetch or index that URL. HTTP error 404");
  EXPECT_THAT(missing.body, HasSubstr("value=\"" + server.url("/missing") + "\">"));
  EXPECT_THAT(missing.body, HasSubstr("size=\"50\" value=\"n\">"));
  EXPECT_THAT(missing.body, HasSubstr("size=\"50\" value=\"t\">"));
}

TEST_F(AddFetchTest, SavingAPageAgainKeepsItsNewReadableCopy) {
  murelin::testing::PageServer server(
      std::map<std::string, std::string>{{"/story", "<title>Story</title><p>The first telling.</p>"}});
  const std::string url = server.url("/story");
  ASSERT_EQ(message_of(handle_add_submit(fields({{"url", url}}))), "Indexed: " + url);
  // The same path now serves a different text, so the copy from the first save can be told from
  // that of the second.
  server.serve("/story", murelin::testing::Reply{200, "text/html", "<title>Story</title><p>The second telling.</p>", {}});
  ASSERT_EQ(message_of(handle_add_submit(fields({{"url", url}}))), "Indexed: " + url);
  db::PooledConnection db = db::get_db();
  // The readable copy leaves the title out, while the body checked next begins with it: "Story"
  // and then the paragraph's text.
  EXPECT_EQ(db::find_readable_copy(*db, stored(url)->id), "<p>The second telling.</p>");
  EXPECT_EQ(stored(url)->body, "Story The second telling.");
}

}  // namespace
}  // namespace murelin::handlers
