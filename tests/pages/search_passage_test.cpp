// The passage under each search result: the words the index matched, marked; the chunk that
// semantic search matched for a page found by meaning alone; nothing for a page with neither.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/stand_in_models.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;
using ::testing::HasSubstr;

constexpr const char* NONE = "(no snippet)";

class SearchPassageTest : public DatabaseTest {
 protected:
  static std::int64_t add_page(const std::string& url, const std::string& title, const std::string& body,
                               const std::string& note = "") {
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)", url, title, body, note);
    return db->last_insert_rowid();
  }
  static std::string search(const std::string& q) {
    FormFields query;
    query.append("q", q);
    return handle_search(query).body;
  }
  // The inside of the snippet element of the result linking to url; NONE when the result has
  // none, "(no result)" when there is no such result.
  static std::string snippet_of(const std::string& page, const std::string& url) {
    const std::size_t result = page.find("<div class=\"result\"><a href=\"" + url + "\"");
    if (result == std::string::npos) return "(no result)";
    const std::size_t next = page.find("<div class=\"result\">", result + 1);
    const std::string one = page.substr(result, next == std::string::npos ? std::string::npos : next - result);
    const std::string open = "<div class=\"snippet\">";
    const std::size_t at = one.find(open);
    if (at == std::string::npos) return NONE;
    const std::size_t begin = at + open.size();
    return one.substr(begin, one.find("</div>", begin) - begin);
  }
};

TEST_F(SearchPassageTest, MarksExactlyTheWordsTheIndexMatched) {
  db::set_setting("semantic_search", "0");
  struct {
    const char* name;
    std::string title, body, note, query, snippet;
  } cases[] = {
      {"the last word as a prefix", "Notes", "Gardening in small spaces", "", "garden",
       "<mark>Gardening</mark> in small spaces"},
      {"several words, every occurrence, stopwords left alone", "Notes",
       "The solar panels of the punk house; solar again", "", "the solar punk",
       "The <mark>solar</mark> panels of the <mark>punk</mark> house; <mark>solar</mark> again"},
      {"case and accents folded as the index folds them", "Notes", "Un CAF\xC3\x89 cr\xC3\xA8me", "", "caf\xC3\xA9",
       "Un <mark>CAF\xC3\x89</mark> cr\xC3\xA8me"},
      {"a punctuated word matches as a phrase", "Notes", "call os.path.join or os alone", "", "os.path",
       "call <mark>os</mark>.<mark>path</mark>.join or os alone"},
      {"words inside markup-like text, escaped", "Notes", "<b>bold</b> & <script>alert('x')</script>", "", "script",
       "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;<mark>script</mark>&gt;alert(&#x27;x&#x27;)&lt;/<mark>script</mark>&gt;"},
      {"stored text that looks like a mark stays text", "Notes", "a <mark>fake</mark> mark", "", "mark",
       "a &lt;<mark>mark</mark>&gt;fake&lt;/<mark>mark</mark>&gt; <mark>mark</mark>"},
      {"a column filter on the body", "Mesh", "mesh networks", "", "body:mesh", "<mark>mesh</mark> networks"},
      {"a column filter elsewhere marks nothing in the body", "Mesh", "mesh networks", "", "title:mesh", NONE},
      {"a match in the note only", "Notes", "nothing here", "mesh", "mesh", NONE},
  };
  for (const auto& c : cases) {
    db::get_db()->execute("DELETE FROM pages");
    add_page("https://p.test/", c.title, c.body, c.note);
    EXPECT_EQ(snippet_of(search(c.query), "https://p.test/"), c.snippet) << c.name;
  }
}

TEST_F(SearchPassageTest, LongBodiesShowTheWindowAroundTheMatch) {
  db::set_setting("semantic_search", "0");
  std::string filler;
  for (int i = 0; i < 100; ++i) filler += "lorem ";
  add_page("https://p.test/", "Notes", filler + "the solarpunk garden " + filler);
  const std::string snippet = snippet_of(search("solarpunk"), "https://p.test/");
  EXPECT_THAT(snippet, HasSubstr("lorem the <mark>solarpunk</mark> garden lorem"));
  EXPECT_TRUE(snippet.starts_with("\u2026lorem ")) << snippet;
  EXPECT_TRUE(snippet.ends_with(" lorem\u2026")) << snippet;
  EXPECT_LE(snippet.size(), 240u + 2 * 3 + 13);  // the passage, two ellipses and one mark
}

TEST_F(SearchPassageTest, PageFoundByMeaningAloneShowsItsChunkUnmarked) {
  testing::install_stand_in_models(false);
  db::set_setting("use_reranker", "0");
  add_page("https://cats.test/", "Cats", "Cats are the loveliest pets to keep at home.");
  add_page("https://bread.test/", "Bread", "A kitten recipe: flour, oven, dough.");
  embeddings::reindex_all();
  const std::string page = search("kitten");
  testing::forget_semantic_state();
  // The bread page holds the word: its own text, marked. The cat page does not: the chunk
  // that semantic search matched, without the title prefix the chunk carries, and no mark.
  EXPECT_EQ(snippet_of(page, "https://bread.test/"), "A <mark>kitten</mark> recipe: flour, oven, dough.");
  EXPECT_EQ(snippet_of(page, "https://cats.test/"), "Cats are the loveliest pets to keep at home.");
}

}  // namespace
}  // namespace murelin::handlers
