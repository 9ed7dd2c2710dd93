// GET /api/search: the search page's results as JSON, page for page in the page's order.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/stand_in_models.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/json.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;

// Runs the same query through handle_api_search and handle_search and compares the two. The
// helpers build the query, fetch each answer and reduce it to its list of URLs, so that a test can
// compare both content and order with one check.
class SearchApiTest : public DatabaseTest {
 protected:
  static std::int64_t add_page(const std::string& url, const std::string& title, const std::string& body,
                               const std::string& note = "", const std::string& summary = "") {
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body, note, summary) VALUES (?, ?, ?, ?, ?)", url, title, body, note,
                summary);
    return db->last_insert_rowid();
  }
  // An empty argument leaves its parameter out, so api(q) without p also tests that the first page
  // is the default.
  static FormFields query_of(const std::string& q, const std::string& p) {
    FormFields query;
    if (!q.empty()) query.append("q", q);
    if (!p.empty()) query.append("p", p);
    return query;
  }
  // For queries that must succeed: it checks status and content type before parsing, so a test of
  // an error calls the handler itself.
  static Value api(const std::string& q, const std::string& p = "") {
    const Response response = handle_api_search(query_of(q, p));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, "application/json");
    return parse_json(response.body);
  }
  // The result links of the search page, in order.
  static std::vector<std::string> page_urls(const std::string& q, const std::string& p) {
    // Each link is found by the markup in front of it and read up to the closing quote. The text
    // is taken as it stands in the HTML, so it equals the API's URL only if that holds nothing
    // HTML escapes, such as &.
    const std::string html = handle_search(query_of(q, p)).body;
    const std::string open = "<div class=\"result\"><a href=\"";
    std::vector<std::string> urls;
    for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
      const std::size_t begin = at + open.size();
      urls.push_back(html.substr(begin, html.find('"', begin) - begin));
    }
    return urls;
  }
  static std::vector<std::string> api_urls(const Value& answer) {
    std::vector<std::string> urls;
    const Value results = answer.as_map().get("results", Value());
    for (const Value& result : results.as_list()) {
      urls.push_back(result.as_map().get("url", Value()).as_text());
    }
    return urls;
  }
  // Every page of results of q, from the page and from the API, agree; returns how many pages
  // held results.
  static int expect_same_pages(const std::string& q, std::int64_t total) {
    int pages = 0;
    // Goes on past the last page with results on purpose: there both sides must give an empty
    // list, while the API still reports the full total and the page asked for.
    for (int p = 1; p <= 5; ++p) {
      const Value answer = api(q, std::to_string(p));
      EXPECT_EQ(answer.as_map().get("total", Value()).as_int(), total) << p;
      EXPECT_EQ(answer.as_map().get("page", Value()).as_int(), p);
      EXPECT_EQ(answer.as_map().get("query", Value()).as_text(), q);
      const std::vector<std::string> urls = api_urls(answer);
      EXPECT_EQ(urls, page_urls(q, std::to_string(p))) << "page " << p;
      if (!urls.empty()) ++pages;
    }
    return pages;
  }
};

TEST_F(SearchApiTest, AnswersThePageResultsInThePageOrder) {
  // With semantic search off, only pages that hold the word count towards the total.
  db::set_setting("semantic_search", "0");
  // Relevance differs in every column, so the weighted order is not the order of insertion.
  for (int i = 0; i < 23; ++i) {
    std::string body = "filler";
    for (int j = 0; j < i % 7; ++j) body += " compost";
    // The word is in the title when i divides by 5, in the note when it divides by 3, and in the
    // body i % 7 times. Page 12 has it five times in the body and once in the note. Only 7 and 14
    // miss all three, which leaves 21 of the 23 pages.
    add_page("https://p.test/" + std::to_string(i), i % 5 ? "Page " + std::to_string(i) : "Compost heap",
             body, i % 3 ? "" : "compost note");
  }
  EXPECT_EQ(expect_same_pages("compost", 21), 3);
}

TEST_F(SearchApiTest, AnswersEveryFieldWithThePassageAsPlainText) {
  db::set_setting("semantic_search", "0");
  const auto id = add_page("https://p.test/a", "Solar", "the <b>solarpunk</b> garden", "a note", "a summary");
  {
    auto db = db::get_db();
    _set_page_tags(id, "punk, garden", *db);
  }
  const Value answer = api("solarpunk");
  // The body is compared byte for byte, so key order and indentation count as well. Tags come
  // sorted, not in the order they were set, and the snippet keeps the stored <b> as plain text,
  // without escaping or marks.
  const std::string expected =
      "{\n  \"query\": \"solarpunk\",\n  \"page\": 1,\n  \"total\": 1,\n  \"results\": [\n    {\n      \"id\": " +
      std::to_string(id) +
      ",\n      \"url\": \"https://p.test/a\",\n      \"title\": \"Solar\",\n      \"summary\": \"a summary\",\n"
      "      \"note\": \"a note\",\n      \"tags\": [\n        \"garden\",\n        \"punk\"\n      ],\n"
      "      \"snippet\": \"the <b>solarpunk</b> garden\"\n    }\n  ]\n}";
  EXPECT_EQ(handle_api_search(query_of("solarpunk", "")).body, expected);
  EXPECT_EQ(answer.as_map().get("results", Value()).as_list().size(), 1u);
}

TEST_F(SearchApiTest, FollowsFusionAndRerankingAsThePageDoes) {
  testing::install_stand_in_models(true);
  const char* bodies[] = {"Cats are lovely pets.",         "A kitten plays with fur.",  "Car engines and brakes.",
                          "Bread from flour and an oven.", "Kittens and puppies nap.",  "The planets orbit a star.",
                          "A piano song with a melody.",   "Dogs chase the cat outside.", "kitten kitten kitten"};
  for (int i = 0; i < 9; ++i) add_page("https://s.test/" + std::to_string(i), "Page " + std::to_string(i), bodies[i]);
  // Comes after the models are installed and the pages inserted, as it works on what is stored at
  // that moment.
  embeddings::reindex_all();
  db::set_setting("use_reranker", "1");
  // A total of 9 means that every page is a result, even the one about car engines, which lacks
  // the word. The order then rests on ranking alone, and it must agree with the reranker on and
  // off.
  expect_same_pages("kitten", 9);
  db::set_setting("use_reranker", "0");
  expect_same_pages("kitten", 9);
  // A failed EXPECT does not end a test, so this is reached after a mismatch too.
  testing::forget_semantic_state();
}

TEST_F(SearchApiTest, AnswersQueryErrorsAsJson) {
  // The first query sends no q at all, the second only blanks. A valid page number comes with both
  // and must not turn the error into an empty result.
  for (const std::string q : {"", "   "}) {
    const Response response = handle_api_search(query_of(q, "2"));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.content_type, "application/json");
    EXPECT_TRUE(parse_json(response.body).as_map().get("error", Value()).is_text()) << response.body;
  }
}

TEST_F(SearchApiTest, WritesValidJsonForAnyStoredText) {
  db::set_setting("semantic_search", "0");
  // Holds control characters, a four-byte character, the byte FF, which UTF-8 never uses, and C3,
  // which lacks its second byte. The NUL is added as a char, because inside the literal it would
  // end the string there.
  const std::string odd = std::string("ctl\x01\x1f\x7f astral \xF0\x9F\x98\x80 bad \xFF\xC3 nul ") + '\0' + " end";
  add_page("https://p.test/\xFF", odd, "mesh " + odd, odd, odd);
  const Value answer = api("mesh");
  const Value results = answer.as_map().get("results", Value());
  // This refers into results, which is why that is kept in a variable of its own.
  const Map& result = results.as_list().at(0).as_map();
  // Each of the two bad bytes becomes one U+FFFD (EF BF BD), and the rest survives the round trip.
  // The expected text stops before the NUL, so the checks leave open what follows it.
  const std::string read = std::string("ctl\x01\x1f\x7f astral \xF0\x9F\x98\x80 bad \xEF\xBF\xBD\xEF\xBF\xBD nul ");
  EXPECT_TRUE(result.get("title", Value()).as_text().starts_with(read)) << result.get("title", Value()).as_text();
  EXPECT_TRUE(result.get("snippet", Value()).as_text().starts_with("mesh " + read));
  EXPECT_EQ(result.get("url", Value()).as_text(), "https://p.test/\xEF\xBF\xBD");
}

}  // namespace
}  // namespace murelin::handlers
