/*
 * Checks search from the typed text to the finished page: how words become a full-text expression,
 * how tag filters are taken out, and which results, links and page numbers come back as HTML. The
 * first two tests run single functions over tables of cases. The page tests write rows straight
 * into the tables with SQL, run the search handler and look for pieces of its HTML. Tests that
 * rely on plain full-text order switch semantic search off before searching, because a setting
 * that was never stored counts as on.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/search_query.h"
#include "pages/search_results.h"
#include "semantic/model.h"
#include "semantic/testing.h"
#include "semantic/vector_index.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::HasSubstr;
using ::testing::Not;

// Words before the last are quoted and must match whole, while the last one gets a star so that a
// half-typed word still matches. Stopwords are dropped, and a dropped last word leaves no prefix:
// "index the" gives a quoted index without a star. When nothing is left, the expression is an
// empty quoted string.
TEST(SanitizeFtsQuery, TurnsWordsIntoAnExpression) {
  struct {
    // The query is a std::string because the last case holds NUL bytes: its explicit length of 12
    // covers all of it, where a plain literal would end after mesh. The NULs are expected to
    // vanish, which joins "in" and "dex" into index.
    std::string query, expression;
  } cases[] = {
      {"the search index", "\"search\" index*"},
      {"index the", "\"index\""},
      {"(tags) +note -body", "\"tags\" \"note\" body*"},
      {"it's pages", "pages*"},
      {"Search", "Search*"},
      {"the and", "\"\""},
      {"", "\"\""},
      {" \t\n ", "\"\""},
      {"\"*^~", "\"\""},
      {"The MESH", "MESH*"},                                  // stopwords in any case
      {"solar\xE2\x80\x83punk\xC2\xA0zine", "\"solar\" \"punk\" zine*"},  // Unicode white space splits
      {"caf\xC3\xA9 title:mesh", "\"caf\xC3\xA9\" title:mesh*"},          // a column filter stays usable
      {"index.", "index*"},                                   // separators separate, as in the index
      {"os.path", "\"os path\"*"},                             // a last word of pieces: a prefix phrase
      {"os.path docs", "\"os path\" docs*"},
      {"glob.glob", "\"glob glob\"*"},
      {"node.js", "\"node js\"*"},
      {"python 3.11", "\"python\" \"3 11\"*"},
      {"alpha+beta", "\"alpha beta\"*"},
      {"#x", "x*"},
      {"snake_case", "\"snake case\"*"},
      {"title:os.path", "title:\"os path\"*"},
      {"Title:mesh notes", "Title:\"mesh\" notes*"},          // a filter in any position, any case
      {"foo:bar", "\"foo bar\"*"},                              // not a column: just words
      {"title:", "title*"},
      {"na\xC3\xAFve.caf\xC3\xA9", "\"na\xC3\xAFve caf\xC3\xA9\"*"},
      {std::string("mesh\0 in\0dex", 12), "\"mesh\" index*"},  // FTS5 would stop reading at a NUL
  };
  for (const auto& c : cases) EXPECT_EQ(_sanitize_fts_query(c.query), c.expression) << c.query;
  // Pins the size of the stopword list, so a word added or lost by accident shows here; change the
  // number together with the list.
  EXPECT_EQ(_STOPWORDS.size(), 56u);
}

TEST(SplitTagFilters, TakesTagWordsOutOfTheQuery) {
  struct {
    std::string query, text;
    std::vector<std::string> tags;
  } cases[] = {
      {"tag:na\xC3\xAFve", "", {"na\xC3\xAFve"}},
      {"#NA\xC3\x8FVE", "", {"na\xC3\xAFve"}},                      // lower-cased as tags are stored
      {"steam TAG:Kitchen engines", "steam engines", {"kitchen"}},  // anywhere, any case of the marker
      {"#a tag:b #a", "", {"a", "b"}},                              // each tag once, in typed order
      {"# tag: c#", "# tag: c#", {}},                               // a marker alone is a word
      {"title:mesh", "title:mesh", {}},
      {"#x tag:x", "#x", {"x"}},  // "#" before a name no page carries is text; "tag:" is always a filter
  };
  // Answers whether a page carries the tag; x is the one name that counts as unused. In the last
  // case "#x" therefore stays text while "tag:x" still becomes a filter.
  const auto in_use = [](const std::string& name) { return name != "x"; };
  for (const auto& c : cases) {
    const TagFilters filters = split_tag_filters(c.query, in_use);
    EXPECT_EQ(filters.text, c.text) << c.query;
    EXPECT_EQ(filters.tags, c.tags) << c.query;
  }
}

// The helpers fill the tables directly, so a test controls insertion order and stored spelling
// exactly, including addresses that are not in canonical form. The full-text index must follow
// these plain inserts for the searches to find anything.
class SearchPageTest : public DatabaseTest {
 protected:
  std::int64_t add_page(const std::string& url, const std::string& title, const std::string& body,
                        const std::string& note = "", const std::string& summary = "") {
    // One handle serves both the insert and last_insert_rowid, because SQLite keeps that value per
    // connection.
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body, note, summary) VALUES (?, ?, ?, ?, ?)", url, title, body, note,
                summary);
    return db->last_insert_rowid();
  }
  void add_link(std::int64_t page_id, const std::string& url, const std::string& label) {
    db::get_db()->execute("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)", page_id, url, label);
  }
  std::int64_t add_subscription(const std::string& name) {
    auto db = db::get_db();
    // The hash is 16 random bytes written as 32 hex digits, so two subscriptions can share a name
    // and still differ.
    db->execute("INSERT INTO subscriptions (dest_hash, name) VALUES (lower(hex(randomblob(16))), ?)", name);
    return db->last_insert_rowid();
  }
  void add_remote(std::int64_t sub, const std::string& url, const std::string& title, const std::string& note = "") {
    db::get_db()->execute("INSERT INTO remote_pages (subscription_id, url, title, note) VALUES (?, ?, ?, ?)", sub, url,
                          title, note);
  }
  // Empty arguments are left out of the form altogether, so an empty q tests a missing field and a
  // string of spaces tests a present but blank one.
  static std::string search(const std::string& q, const std::string& p = "") {
    FormFields query;
    if (!q.empty()) query.append("q", q);
    if (!p.empty()) query.append("p", p);
    Response response = handle_search(query);
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and does not
    // compile in a function that returns a string.
    EXPECT_EQ(response.status, 200);
    return response.body;
  }
  static int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  void semantic_off() { db::set_setting("semantic_search", "0"); }
};

TEST_F(SearchPageTest, WithoutQueryShowsFormAndCountOnly) {
  add_page("https://a.test", "Alpha", "text");
  for (const std::string q : {"", "   "}) {
    const std::string body = search(q);
    // A blank query is treated like a missing one: the box comes back empty instead of holding the
    // three spaces.
    EXPECT_THAT(body, HasSubstr("<hr>\n<form method=\"get\" action=\"/\"><input name=\"q\" value=\"\" placeholder=\"search "
                                "your index\" size=\"40\"> <button type=\"submit\">search</button></form><p "
                                "class=\"meta\">1 page indexed \u00b7 <a href=\"/add\">+ add url</a></p><p class=\"help\">"));
    EXPECT_THAT(body, HasSubstr("<code>tag:name</code> or <code>#name</code> keeps only the pages with that tag"));
  }
}

TEST_F(SearchPageTest, RendersResultsInWeightedOrderWithSummaryNoteAndTags) {
  semantic_off();
  // The weaker match is inserted first, so insertion order alone would give the opposite of the
  // expected list.
  const auto body_hit = add_page("https://b.test/x", "Other", "all about solarpunk gardens");
  const auto title_hit = add_page("https://t.test/<y>", "Solarpunk & co", "text", "why \"kept\"", "A summary");
  {
    auto db = db::get_db();
    // Given as mesh before a&b, the tags are expected back in alphabetical order. The ampersand is
    // encoded in two ways: as %26 in the link's path and as an HTML entity in the visible text.
    _set_page_tags(title_hit, "mesh, a&b", *db);
  }
  const std::string body = search("solarpunk");
  // One unbroken string covers both results, so it also proves their order and that nothing stands
  // between them. The first shows its summary and has no snippet; the second has no summary and
  // shows the marked passage from its body.
  EXPECT_THAT(body, HasSubstr(
                        "<div class=\"result\"><a href=\"https://t.test/&lt;y&gt;\" rel=\"noreferrer noopener\">Solarpunk "
                        "&amp; co</a><br><small>https://t.test/&lt;y&gt; <a href=\"/read?id=" + std::to_string(title_hit) +
                        "\" class=\"read\">read</a></small><br>A summary<div class=\"note\"><em>why "
                        "&quot;kept&quot;</em></div><div class=\"tags\"><a href=\"/tags/a%26b\" class=\"tag\">[a&amp;b]</a> "
                        "<a href=\"/tags/mesh\" class=\"tag\">[mesh]</a></div></div><div class=\"result\"><a "
                        "href=\"https://b.test/x\" rel=\"noreferrer noopener\">Other</a><br><small>https://b.test/x <a "
                        "href=\"/read?id=" + std::to_string(body_hit) + "\" class=\"read\">read</a></small><div class=\"snippet\">all about <mark>solarpunk</mark> "
                        "gardens</div></div>"));
  EXPECT_THAT(body, HasSubstr("value=\"solarpunk\""));
}

TEST_F(SearchPageTest, PaginatesTenToAPage) {
  semantic_off();
  // 35 matches at ten to a page make three full pages and a fourth with 5.
  for (int i = 0; i < 35; ++i) add_page("https://p.test/" + std::to_string(i), "Garden " + std::to_string(i), "garden");
  struct {
    // An empty, zero or non-numeric p falls back to page 1, but a number past the end is kept:
    // page 9 of 4 shows no results and still links back to 8. Seventeen nines do not fit 32 bits,
    // so the page number needs a wider type.
    std::string p;
    int results;
    std::string nav;
  } cases[] = {
      {"", 10, "<p class=\"pagination\">page 1 of 4 | <a href=\"/?q=garden&p=2\">next &raquo;</a></p>"},
      {"0", 10, "page 1 of 4 |"},
      {"x", 10, "page 1 of 4 |"},
      {"4", 5, "<p class=\"pagination\"><a href=\"/?q=garden&p=3\">&laquo; prev</a> | page 4 of 4</p>"},
      {"9", 0, "<a href=\"/?q=garden&p=8\">&laquo; prev</a> | page 9 of 4</p>"},
      {"99999999999999999", 0, "page 99999999999999999 of 4"},
  };
  for (const auto& c : cases) {
    const std::string body = search("garden", c.p);
    EXPECT_EQ(count_of(body, "<div class=\"result\">"), c.results) << c.p;
    EXPECT_THAT(body, HasSubstr(c.nav)) << c.p;
    if (c.results == 0) EXPECT_THAT(body, HasSubstr("<p>No results in your index.</p><p class=\"pagination\">"));
  }
}

TEST_F(SearchPageTest, PagesOfEqualScoreComeInSavedOrderAcrossPages) {
  semantic_off();
  // Same words and length everywhere (the address adds one number each), so every score ties;
  // a page with the word in its title ranks first.
  for (int i = 0; i < 24; ++i) add_page("https://p.test/" + std::to_string(i), "Notes", "compost heap");
  // Saved last but expected first. The 25 matches fill pages of 10, 10 and 5.
  add_page("https://p.test/99", "Compost", "heap heap");
  std::vector<std::string> order;
  for (const std::string p : {"1", "2", "3"}) {
    const std::string body = search("compost", p);
    for (auto at = body.find("<small>https://p.test/"); at != std::string::npos;
         at = body.find("<small>https://p.test/", at + 1)) {
      // The text searched for is 22 characters long, and the address ends at the space before the
      // read link. For address number 99 with at = 0, the space is at 24, which leaves 24 - 0 - 22
      // = 2 characters.
      order.push_back(body.substr(at + 22, body.find(' ', at) - at - 22));
    }
  }
  std::vector<std::string> expected{"99"};
  for (int i = 0; i < 24; ++i) expected.push_back(std::to_string(i));
  // Comparing the joined list catches a result that is repeated or lost at a page boundary, which
  // can happen when ties are ordered differently from one query to the next.
  EXPECT_EQ(order, expected);
}

TEST_F(SearchPageTest, SemanticDefaultsCapResultsAtThirtyWithoutIndexOrReranker) {
  // Semantic search and the reranker count as on when never stored; with no vectors yet and no
  // reranker files, the full-text order stands, cut to 30.
  for (int i = 0; i < 35; ++i) add_page("https://p.test/" + std::to_string(i), "Garden", "garden");
  EXPECT_THAT(search("garden"), HasSubstr("page 1 of 3 |"));
  db::set_setting("use_reranker", "0");
  // With only the reranker switched off, all 35 matches return and make four pages, although
  // semantic search still counts as on.
  EXPECT_THAT(search("garden"), HasSubstr("page 1 of 4 |"));
}

TEST_F(SearchPageTest, FailingSemanticBranchKeepsFullTextOrder) {
  // A vector index exists but the query cannot be embedded (no model, downloads refused):
  // the page falls back to the full-text list, uncut.
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
  // A session kept from an earlier test in the same process could embed the query and hide the
  // failure, so it is dropped before the search.
  embeddings::_reset_session_for_testing();
  embeddings::Matrix vectors;
  vectors.rows = 1;
  // One row needs exactly DIMS floats. Their values do not matter, because the query is not
  // embedded; the index only has to hold something.
  vectors.f32.assign(embeddings::DIMS, 0.05f);
  embeddings::_add_to_index({1}, vectors);
  for (int i = 0; i < 35; ++i) add_page("https://p.test/" + std::to_string(i), "Garden", "garden");
  const std::string body = search("garden");
  // The index and the environment variable are undone before the check, so that neither reaches a
  // later test.
  embeddings::_clear_index_for_testing();
  ::unsetenv("HF_ENDPOINT");
  // 35 results make four pages where a cut to 30 would show three, so a failed embedding skips the
  // cut as well.
  EXPECT_THAT(body, HasSubstr("page 1 of 4 |"));
}

// Queries with punctuation find the pages they name, and only those.
TEST_F(SearchPageTest, PunctuatedQueriesFindWhatTheySay) {
  semantic_off();
  struct {
    std::string query, title, body;
  } cases[] = {
      {"os.path", "Paths", "use os.path.join for paths"},
      {"glob.glob", "Globbing", "call glob.glob with a pattern"},
      {"node.js", "Servers", "written in node.js"},
      {"python 3.11", "Release", "python 3.11 is faster"},
      {"tutorial.", "Lessons", "a tutorial."},
      {"alpha+beta", "Greek", "alpha+beta pruning"},
      {"#x", "Hash", "the #x channel"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    add_page("https://p.test/" + std::to_string(i), cases[i].title, cases[i].body);
  }
  // The decoy has the pieces but not the phrases: os and path are separated by a word, glob comes
  // once, 3 is not followed by 11, and alphabeta is a single word.
  add_page("https://decoy.test", "Decoy", "os and path, glob, node, python 3, alphabeta, tutoring");
  for (const auto& c : cases) {
    const std::string body = search(c.query);
    EXPECT_THAT(body, HasSubstr(">" + c.title + "</a>")) << c.query;
    EXPECT_THAT(body, Not(HasSubstr(">Decoy</a>"))) << c.query;
  }
}

TEST_F(SearchPageTest, PunctuatedQueryFindsPagesAndTrustedSites) {
  semantic_off();
  const auto page = add_page("https://a.test", "Index", "index of things");
  add_link(page, "https://a.test/more", "More index.");
  // The trailing dot must not get in the way of either lookup, the one over page text or the one
  // over link labels. The link's address differs from the page's, so it is not left out as already
  // shown.
  const std::string body = search("index.");
  EXPECT_THAT(body, Not(HasSubstr("<p>No results in your index.</p>")));
  EXPECT_THAT(body, HasSubstr("<details class=\"trusted\">"));
  EXPECT_THAT(body, HasSubstr("<li><a href=\"https://a.test/more\" rel=\"noreferrer noopener\">More index.</a> "
                              "<small>\u2014 from Index</small></li>"));
}

TEST_F(SearchPageTest, TrustedSitesSkipShownAndRepeatedUrlsAndStopAtTwenty) {
  semantic_off();
  const auto shown = add_page("https://shown.test", "Mesh <notes>", "mesh");
  // This page does not match the query; it is there to own links, so its title appears after
  // "from" and not as a result.
  const auto other = add_page("https://other.test", "Plain", "nothing here");
  add_link(other, "https://shown.test", "Mesh link to a shown result");      // a result on this page
  add_link(other, "http://www.Dup.test/a/", "MESH first");                    // shown canonical
  add_link(shown, "http://www.Dup.test/a/", "mesh again");                    // same stored URL: once
  add_link(other, "https://nomatch.test", "unrelated");
  // These 25 links exceed the limit of 20. The link labelled "MESH first" takes one place, which
  // leaves 19 for these, numbers 0 to 18; number 19 is the first one cut.
  for (int i = 0; i < 25; ++i) add_link(shown, "https://many.test/" + std::to_string(i), "Mesh & more");
  const std::string body = search("Mesh");
  // Addresses are shown in canonical form: https, no www, lower-case host, no trailing slash. Of
  // the two links with the same stored URL the first one added is kept, with its own label and
  // page.
  EXPECT_THAT(body, HasSubstr("<details class=\"trusted\"><summary>from your trusted sites (20)</summary><ul><li><a "
                              "href=\"https://dup.test/a\" rel=\"noreferrer noopener\">MESH first</a> <small>\u2014 from "
                              "Plain</small></li><li><a href=\"https://many.test/0\" rel=\"noreferrer noopener\">Mesh "
                              "&amp; more</a> <small>\u2014 from Mesh &lt;notes&gt;</small></li>"));
  EXPECT_THAT(body, Not(HasSubstr("Mesh link to a shown result")));
  EXPECT_THAT(body, HasSubstr("https://many.test/18\""));
  EXPECT_THAT(body, Not(HasSubstr("https://many.test/19\"")));

  // On a page where the shown result is not listed, its URL may appear among the links.
  for (int i = 0; i < 12; ++i) add_page("https://filler.test/" + std::to_string(i), "Filler", "mesh");
  // 13 pages now match. The one with mesh in its title ranks first and stays on page 1, where the
  // link to it is hidden; page 2 holds three fillers, so there the link is listed.
  EXPECT_THAT(search("mesh"), Not(HasSubstr("Mesh link to a shown result")));
  EXPECT_THAT(search("mesh", "2"), HasSubstr("Mesh link to a shown result"));
}

TEST_F(SearchPageTest, TrustedSitesFollowEveryChangeOfTheLinks) {
  semantic_off();
  const auto a = add_page("https://a.test", "A", "a");
  const auto b = add_page("https://b.test", "B", "b");
  add_link(a, "https://one.test", "Kite one");
  add_link(b, "https://two.test", "Kite two");
  // Searching before any change matters: if the labels are held in a copy, this fills it, and the
  // steps below then check that the copy follows the table.
  EXPECT_THAT(search("kite"), HasSubstr("from your trusted sites (2)"));
  db::get_db()->execute("DELETE FROM pages WHERE id = ?", a);  // its links go with it
  std::string body = search("kite");
  EXPECT_THAT(body, HasSubstr("from your trusted sites (1)"));
  EXPECT_THAT(body, Not(HasSubstr("Kite one")));
  {
    auto db = db::get_db();  // re-indexing a page replaces its links
    db->execute("DELETE FROM links WHERE page_id = ?", b);
    db->execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://three.test', 'KITE three')", b);
  }
  body = search("kite");
  EXPECT_THAT(body, HasSubstr("from your trusted sites (1)"));
  // The count is 1 before and after the replacement, so only the label shows that the new link was
  // read.
  EXPECT_THAT(body, HasSubstr(">KITE three</a> <small>\u2014 from B</small>"));
  for (int i = 0; i < 3000; ++i) add_link(b, "https://many.test/" + std::to_string(i), i % 2 ? "Kite" : "boat");
  EXPECT_THAT(search("boat"), HasSubstr("from your trusted sites (20)"));
  // The 3000 links were split evenly, so this removes 1500 and leaves the Kite ones. The "last
  // boat" link added next is then the single match.
  db::get_db()->execute("DELETE FROM links WHERE label = 'boat'");
  add_link(b, "https://last.test", "last boat");  // the copy grows past its recount point here
  EXPECT_THAT(search("boat"), HasSubstr("from your trusted sites (1)"));
}

TEST_F(SearchPageTest, SubscriptionResultsAreGroupedBySourceName) {
  semantic_off();
  const auto friend_a = add_subscription("Friend");
  // Two subscriptions with the same name form one group, so the count of 2 below joins one page
  // from each.
  const auto friend_b = add_subscription("Friend");
  const auto nameless = add_subscription("");
  add_remote(friend_a, "http://www.Kites.test/", "Kites <one>", "a \"note\"");
  add_remote(nameless, "https://anon.test", "Kites two");
  add_remote(friend_b, "https://b.test", "Kites three");
  add_remote(friend_b, "https://c.test", "Boats");
  const std::string body = search("kites");
  // Addresses are canonical here too, and a bare host gains a slash. The note stands between title
  // and address only where there is one.
  EXPECT_THAT(body, HasSubstr("<details class=\"remote\" open><summary>from Friend (2)</summary><ul><li><a "
                              "href=\"https://kites.test/\" rel=\"noreferrer noopener\">Kites &lt;one&gt;</a> \u2014 "
                              "<em>a &quot;note&quot;</em> <small>(https://kites.test/)</small></li><li><a "
                              "href=\"https://b.test/\" rel=\"noreferrer noopener\">Kites three</a> "
                              "<small>(https://b.test/)</small></li></ul></details>"));
  EXPECT_THAT(body, HasSubstr("<summary>from unknown (1)</summary>"));
  EXPECT_THAT(body, Not(HasSubstr("Boats")));
  EXPECT_THAT(search("the"), Not(HasSubstr("class=\"remote\"")));  // the expression "" matches nothing
  EXPECT_THAT(search("kites."), HasSubstr("class=\"remote\""));
}

TEST_F(SearchPageTest, NavigationCarriesTheQueryUrlEncoded) {
  semantic_off();
  // Eleven matches are the fewest that give a second page, and with it a next link.
  for (int i = 0; i < 11; ++i) add_page("https://q.test/" + std::to_string(i), "Salt & \"pepper\"", "salt");
  // These characters would change the link if left as typed: & starts another parameter, + is
  // commonly read as a space, and # starts the fragment.
  struct {
    std::string query, href;
  } cases[] = {
      {"salt & \"pepper\"", "/?q=salt%20%26%20%22pepper%22&p=2"},
      {"salt +", "/?q=salt%20%2B&p=2"},
      {"salt #", "/?q=salt%20%23&p=2"},
      {"salt <", "/?q=salt%20%3C&p=2"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(search(c.query), HasSubstr("<a href=\"" + c.href + "\">next &raquo;</a>")) << c.query;
  }
}

// Tags are not in the full-text index: "tag:" and "#" filter by them, and a word that is a tag's
// name finds the tagged pages after the full-text matches.
TEST_F(SearchPageTest, TagsCanBeSearched) {
  semantic_off();
  const auto tagged = add_page("https://rice.test/", "Cooking rice", "steam the grains");
  // This page has the word in its text but not as a tag, and the rice page has it only as a tag,
  // which tells the two ways of matching apart.
  const auto worded = add_page("https://bayes.test/", "Na\xC3\xAFve approach", "a na\xC3\xAFve estimate");
  const auto engines = add_page("https://engines.test/", "Steam engines", "steam power");
  {
    auto db = db::get_db();
    _set_page_tags(tagged, "Na\xC3\xAFve, kitchen", *db);
    _set_page_tags(engines, "kitchen", *db);
  }
  // Asks the search function directly instead of reading HTML, because ids show both the exact set
  // of results and their order.
  const auto ids = [](const std::string& q) {
    std::vector<std::int64_t> found;
    for (const SearchResult& result : find_search_results(q, 1, *db::get_db()).results) found.push_back(result.page.id);
    return found;
  };
  // For the two words naïve and steam, the rice page matches one by its tag and the other by its
  // body. The approach page lacks steam and the engines page lacks the tag, so both drop out.
  struct {
    const char* query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"na\xC3\xAFve", {worded, tagged}},  // the full-text match first, then the tagged page
      {"tag:na\xC3\xAFve", {tagged}},
      {"#NA\xC3\x8FVE", {tagged}},
      {"steam tag:kitchen", {engines, tagged}},  // in their full-text order (a title match first)
      {"steam #na\xC3\xAFve", {tagged}},
      {"engines #na\xC3\xAFve", {}},
      {"na\xC3\xAFve steam", {tagged}},  // the tag stands for its word, the other words must match
      {"kitchen", {engines, tagged}},    // newest tagged page first
      {"tag:nothing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.ids) << c.query;
  // A query of only a tag leaves no words for the full-text index, yet it must list the tagged
  // page and come back in the search box as typed.
  const std::string body = search("tag:na\xC3\xAFve");
  EXPECT_THAT(body, HasSubstr("Cooking rice"));
  EXPECT_THAT(body, Not(HasSubstr("No results")));
  EXPECT_THAT(body, HasSubstr("value=\"tag:na\xC3\xAFve\""));
}

}  // namespace
}  // namespace murelin::handlers
