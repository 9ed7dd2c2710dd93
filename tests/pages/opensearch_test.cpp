// The browser's search box: the OpenSearch description with the port the server listens on,
// the link element that points to it, and the completions of a typed text.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/gateway.h"
#include "web/json.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::HasSubstr;

// Sets the listening port for its lifetime.
class ScopedPort {
 public:
  // The old port is read in the initializer list, before the body overwrites it. Objects that
  // overlap must end in reverse order, as locals of one block do, for the first port to come back.
  explicit ScopedPort(int port) : old_(gateway::GATEWAY_PORT.load()) { gateway::GATEWAY_PORT = port; }
  // Runs also when a failed ASSERT leaves the test early, so the port does not reach the next
  // test.
  ~ScopedPort() { gateway::GATEWAY_PORT = old_; }
  // A copy would set the port back a second time, at its own end.
  ScopedPort(const ScopedPort&) = delete;
  ScopedPort& operator=(const ScopedPort&) = delete;

 private:
  int old_;
};

// with_q tells a request without q from one with an empty q, which suggest("") needs to send.
Response get(const std::string& path, const std::string& q = "", bool with_q = false) {
  Request request;
  request.path = path;
  if (with_q) request.query.append("q", q);
  return dispatch_page_request(request);
}

TEST_F(DatabaseTest, OpenSearchDescriptionNamesTheListeningPort) {
  // The ampersand and the quotes must be escaped, but the control character has to go: XML 1.0
  // does not allow it even as a character reference.
  db::set_setting("site_name", "Mine & \"yours\"\x01");
  const ScopedPort port(18231);
  const Response response = get("/opensearch.xml");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/opensearchdescription+xml");
  // The whole document is compared, so {searchTerms} must come through unchanged for the browser
  // to fill in.
  EXPECT_EQ(response.body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n"
            "<ShortName>Mine &amp; &quot;yours&quot;</ShortName>\n"
            "<Description>Search the pages saved in Mine &amp; &quot;yours&quot;</Description>\n"
            "<InputEncoding>UTF-8</InputEncoding>\n"
            "<Url type=\"text/html\" method=\"get\" template=\"http://localhost:18231/?q={searchTerms}\"/>\n"
            "<Url type=\"application/x-suggestions+json\" method=\"get\" "
            "template=\"http://localhost:18231/suggest?q={searchTerms}\"/>\n"
            "<Url type=\"application/opensearchdescription+xml\" rel=\"self\" "
            "template=\"http://localhost:18231/opensearch.xml\"/>\n"
            "</OpenSearchDescription>\n");
}

TEST_F(DatabaseTest, PagesPointBrowsersToTheDescription) {
  db::set_setting("site_name", "A&B");
  // The title is already escaped here. The settings page shows the element as text, so the check
  // there escapes it once more.
  const std::string link =
      "<link rel=\"search\" type=\"application/opensearchdescription+xml\" title=\"A&amp;B\" href=\"/opensearch.xml\">";
  // In the head, among the elements every page carries there.
  const std::string home = get("/").body;
  // A missing element gives npos, the largest size. Without the link this comparison would still
  // pass, and the next one would fail.
  EXPECT_LT(home.find("<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">\n"), home.find(link));
  EXPECT_LT(home.find(link), home.find("\n</head>\n"));
  // The settings page shows the line for templates of the user's own, which are left as written.
  EXPECT_THAT(get("/style").body, HasSubstr("<code>" + templates::esc(link) + "</code>"));
  // The user's own template gets no link added, so this has to come after the checks of the
  // built-in one.
  db::set_setting("custom_template", "<html><body>{{content}}</body></html>");
  EXPECT_THAT(get("/").body, ::testing::Not(HasSubstr("rel=\"search\"")));
}

TEST_F(DatabaseTest, AboutPageTellsHowToAddTheSearchByHand) {
  const ScopedPort port(18232);
  EXPECT_THAT(get("/about").body, HasSubstr("<p><code class=\"search-url\">http://localhost:18232/?q=%s</code></p>"));
}

class SuggestTest : public DatabaseTest {
 protected:
  // Writes the row directly, with the same body each time, so the titles are what tells the pages
  // apart. The id is read on the same connection because SQLite keeps the last inserted id per
  // connection.
  static std::int64_t add_page(const std::string& url, const std::string& title) {
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, 'body')", url, title);
    return db->last_insert_rowid();
  }
  // The completions answered for q; checks the answer's shape and that it repeats q.
  static std::vector<std::string> suggest(const std::string& q) {
    const Response response = get("/suggest", q, true);
    EXPECT_EQ(response.content_type, "application/x-suggestions+json");
    const Value answer = parse_json(response.body);
    // The answer is an array with the typed text first and the list of completions second; at()
    // throws if either is missing.
    EXPECT_EQ(answer.as_list().at(0).as_text(), q);
    std::vector<std::string> out;
    for (const Value& completion : answer.as_list().at(1).as_list()) out.push_back(completion.as_text());
    return out;
  }
};

TEST_F(SuggestTest, CompletesTitlesAndTagNamesFromTheirWords) {
  add_page("https://a.test", "Solar punk gardens");
  add_page("https://b.test", "Solarpunk zine");
  add_page("https://c.test", "Caf\xC3\xA9 cr\xC3\xA8me recipes");
  add_page("https://d.test", "Solar punk gardens");  // the same title once only
  const auto tagged = add_page("https://e.test", "Untitled");
  {
    auto db = db::get_db();
    _set_page_tags(tagged, "solar power, Cr\xC3\xA9meries", *db);
  }
  using V = std::vector<std::string>;
  // Each typed word must begin a word of the title or tag: "SOLAR P" finds "Solar punk gardens"
  // but not "Solarpunk zine", and "punk" does not match inside "Solarpunk". Case and accents do
  // not count, so a typed È also finds the é of the tag, which is stored in lower case. Quotes and
  // stars are ignored.
  struct {
    std::string typed;
    V completions;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"xylophone", {}},
      {"sol", {"Solarpunk zine", "Solar punk gardens", "solar power"}},
      {"SOLAR P", {"Solar punk gardens", "solar power"}},
      {"punk", {"Solar punk gardens"}},
      {"cafe", {"Caf\xC3\xA9 cr\xC3\xA8me recipes"}},
      {"CR\xC3\x88", {"Caf\xC3\xA9 cr\xC3\xA8me recipes", "cr\xC3\xA9meries"}},
      {"\"sol*", {"Solarpunk zine", "Solar punk gardens", "solar power"}},
  };
  for (const auto& c : cases) {
    V got = suggest(c.typed);
    V want = c.completions;
    // Titles come best first by the index's own ranking; compare titles as a set, tags in place.
    std::sort(got.begin(), got.end());
    // Sorting keeps repeated entries, so the title that two pages share would still fail if it
    // were offered twice.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.typed;
  }
}

TEST_F(SuggestTest, TitlesThatBeginWithTheTypedWordsComeFirst) {
  add_page("https://a.test", "Old garden tools");
  add_page("https://b.test", "Gardening for all");
  add_page("https://c.test", "Garden");
  add_page("https://d.test", "A garden");
  // The order counts here, so nothing is sorted. The two titles that begin with "gard" come before
  // the two that have it in a later word, and the pages were added in another order, so that
  // cannot give this result by chance.
  EXPECT_EQ(suggest("gard"), (std::vector<std::string>{"Garden", "Gardening for all", "A garden", "Old garden tools"}));
}

TEST_F(SuggestTest, AnswersAtMostEightKeepingRoomForTags) {
  for (int i = 0; i < 12; ++i) add_page("https://p.test/" + std::to_string(i), "Garden " + std::to_string(i));
  const auto tagged = add_page("https://t.test", "Other");
  {
    auto db = db::get_db();
    _set_page_tags(tagged, "gardening, garden tools, gardens", *db);
  }
  const std::vector<std::string> completions = suggest("gard");
  ASSERT_EQ(completions.size(), 8u);
  // Twelve titles and three tags match "gard", yet only six of the eight places go to titles,
  // which leaves two for tags. The capital letter keeps the tag "garden tools" out of the count.
  EXPECT_EQ(std::count_if(completions.begin(), completions.end(), [](const std::string& c) { return c.starts_with("Garden "); }), 6);
}

}  // namespace
}  // namespace murelin::handlers
