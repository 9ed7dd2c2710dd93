/*
 * Tests the HTML pages that list, edit, delete and tag saved pages, one by one and in bulk. Rows
 * are written straight into the database through the fixture, then a handler is called and its
 * HTML, or the tables afterwards, are compared with what is expected. Tests that compare forms
 * first set the request token, because it appears as the value of the hidden _csrf field. The HTML
 * is matched as exact fragments, so a change of markup in the handlers has to be repeated here.
 * The last test goes through the route table instead, to follow links as a browser would.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pages/handlers.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "support/temp_home.h"
#include "web/csrf.h"
#include "web/templates.h"

namespace murelin::handlers {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using templates::esc;

// Fixture with shortcuts for making pages, building bulk forms and counting list items.
class BrowseTest : public murelin::testing::DatabaseTest {
 protected:
  // Inserts the page directly and without a summary, and gives it one link so that deletion can be
  // seen to clear the links as well.
  std::int64_t add_page(const std::string& url, const std::string& title, const std::string& tags = "",
                        const std::string& note = "") {
    auto db = db::get_db();
    db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, 'body', ?)", url, title, note);
    // Must be read before the tags and the link are stored, since each further insert can change
    // the last row id.
    const std::int64_t id = db->last_insert_rowid();
    if (!tags.empty()) _set_page_tags(id, tags, *db);
    db->execute("INSERT INTO links (page_id, url, label) VALUES (?, 'https://l.test', 'l')", id);
    return id;
  }
  static std::vector<std::string> tags_of(std::int64_t id) { return _get_page_tags(id); }
  static std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }
  // Builds the bulk form as a browser would send it, with one "ids" field per ticked page. An
  // empty argument leaves its field out altogether, so these tests see an absent field and not an
  // empty one.
  static FormFields bulk(const std::vector<std::int64_t>& ids, const std::string& action, const std::string& tags = "",
                         const std::string& mode = "") {
    FormFields body;
    for (auto id : ids) body.append("ids", std::to_string(id));
    if (!action.empty()) body.append("action", action);
    if (!tags.empty()) body.append("bulk_tags", tags);
    if (!mode.empty()) body.append("tag_mode", mode);
    return body;
  }
  // Counts "<li>" tags, so it is exact only while no other list stands on the page.
  static int items(const std::string& body) {
    int n = 0;
    for (auto at = body.find("<li>"); at != std::string::npos; at = body.find("<li>", at + 1)) ++n;
    return n;
  }
};

TEST_F(BrowseTest, ListShowsNewestFirstFiftyToAPage) {
  _set_request_token("tok");
  // With the tagged page below this makes 121 pages, which at fifty to a page is 50, 50 and 21.
  for (int i = 1; i <= 120; ++i) add_page("https://p.test/" + std::to_string(i), "Page " + std::to_string(i));
  // Added last, so it heads the list. Its address, title, tags and note hold characters that need
  // escaping in HTML, and the "&" in the tag must also be percent-encoded in the link, as %26.
  const auto tagged = add_page("https://t.test/<x>", "Tagged <b>", "solar punk, a&b", "why \"this\"");
  const std::string first = handle_pages({}).body;
  EXPECT_THAT(first, HasSubstr("<h1>indexed pages (121)</h1><form method=\"post\" action=\"/pages/bulk\"><input "
                               "type=\"hidden\" name=\"_csrf\" value=\"tok\"><p><label><input type=\"checkbox\" "
                               "id=\"select-all\"> select all</label></p><ul><li>"));
  // Tags are shown sorted, not in the order they were given: "a&b" comes before "solar punk".
  EXPECT_THAT(first, HasSubstr("<li><label><input type=\"checkbox\" name=\"ids\" value=\"" + std::to_string(tagged) +
                               "\"> Tagged &lt;b&gt;</label> \u2014 <em>why &quot;this&quot;</em> <a "
                               "href=\"/tags/a%26b\">[a&amp;b]</a> <a href=\"/tags/solar%20punk\">[solar punk]</a> "
                               "<small>(<a href=\"https://t.test/&lt;x&gt;\" rel=\"noreferrer "
                               "noopener\">https://t.test/&lt;x&gt;</a>)</small> <a href=\"/edit/" +
                               std::to_string(tagged) + "\">edit</a> <a href=\"/delete/" + std::to_string(tagged) +
                               "\">remove</a> <a href=\"/read?id=" + std::to_string(tagged) + "\">read</a></li>"));
  EXPECT_EQ(items(first), 50);
  EXPECT_THAT(first, HasSubstr("</ul><p class=\"pagination\">page 1 of 3 | <a href=\"/pages?p=2\">next &raquo;</a></p>"
                               "<details><summary>bulk actions</summary>"));
  EXPECT_THAT(first, HasSubstr("<p><a href=\"/export\">export</a> | <a href=\"/export/bookmarks.html\">export as "
                               "bookmarks</a> | <a href=\"/import\">import</a></p><a href=\"/\">back</a>"));
  EXPECT_THAT(first, Not(HasSubstr("class=\"success\"")));

  const std::string last = handle_pages({{"p", {"3"}}}).body;
  // The third page starts after 100 entries and holds the remaining 21, ending with the oldest.
  EXPECT_EQ(items(last), 21);
  EXPECT_THAT(last, HasSubstr("> Page 1</label>"));
  // Zero, a negative number and plain text all fall back to the first page.
  for (const std::string p : {"0", "x", "-2"}) EXPECT_THAT(handle_pages({{"p", {p}}}).body, HasSubstr("page 1 of 3"));
  // A number past the end is taken as it is and gives an empty list; it neither falls back nor
  // fails.
  EXPECT_EQ(items(handle_pages({{"p", {"99999999999999999"}}}).body), 0);
  // The message comes from the query string, so it has to be escaped before it is shown.
  EXPECT_THAT(handle_pages({{"msg", {"<done>"}}}).body, HasSubstr("</h1><p class=\"success\">&lt;done&gt;</p><form"));
}

TEST_F(BrowseTest, BulkDeleteRemovesPagesAndOrphanedTags) {
  const auto a = add_page("https://a.test", "A", "keep, gone");
  const auto b = add_page("https://b.test", "B", "keep");
  const auto c = add_page("https://c.test", "C", "keep");
  // With nothing ticked the request simply returns to the list.
  EXPECT_EQ(handle_bulk_action(bulk({}, "delete")).headers.get("Location"), "/pages");
  EXPECT_EQ(handle_bulk_action(bulk({a}, "delete")).status, 302);
  // A valid id comes before the malformed one, so this shows that all ids are checked before the
  // first page is deleted.
  FormFields bad = bulk({b}, "delete");
  bad.append("ids", "x");
  EXPECT_EQ(handle_bulk_action(bad).status, 400);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 2);  // the malformed request changed nothing
  // Only page A had this tag, so it went with the page, while "keep" is still used by B and C.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name = 'gone'"), 0);
  // An unknown action leaves the ticked pages alone.
  handle_bulk_action(bulk({b, c}, "frobnicate"));
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 2);
  // Removes the last pages carrying "keep", so pages, links and tags must all end up empty.
  handle_bulk_action(bulk({b, c}, "delete"));
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM links"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_THAT(handle_tags().body, HasSubstr("<p>No tags yet. Add tags when saving or editing pages.</p><a href=\"/\">back</a>"));
}

TEST_F(BrowseTest, BulkRetagAddsOrReplaces) {
  // An empty text and one of bare commas differ in replace mode. bulk() leaves the empty one out
  // and the tags stay as they were, while " , , " is sent, names no tag and so clears them all.
  struct {
    std::string before, text, mode;
    std::vector<std::string> after;
  } cases[] = {
      {"a, c", "B, a", "", {"a", "b", "c"}},  // add mode when absent
      {"a, c", " B , ,a ", "add", {"a", "b", "c"}},
      {"a, c", "B", "replace", {"b"}},
      {"a, c", " , , ", "replace", {}},
      {"a, c", "", "replace", {"a", "c"}},
      {"a, c", "", "add", {"a", "c"}},
      {"a", "\xC3\x89t\xC3\xA9, Z", "add", {"a", "z", "\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    // Text and mode are part of the address, which keeps it different for each case.
    const auto id = add_page("https://r.test/" + c.text + c.mode, "R", c.before);
    handle_bulk_action(bulk({id}, "retag", c.text, c.mode));
    // Tags come back trimmed, lower-cased and sorted. Lower-casing covers letters beyond ASCII,
    // and the accented tag sorts after "z" because its first byte, C3, is higher.
    EXPECT_EQ(tags_of(id), c.after) << c.text << " " << c.mode;
  }
  // No blank or capitalised tag may have been stored along the way.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name NOT IN ('a', 'b', 'c', 'z', '\xC3\xA9t\xC3\xA9')"), 0);
}

TEST_F(BrowseTest, EditFormAndSubmission) {
  _set_request_token("tok");
  const auto id = add_page("https://e.test/<1>", "Old & title", "b, a", "n");
  // Set separately because add_page() leaves the summary out, and the form must show it escaped.
  db::get_db()->execute("UPDATE pages SET summary = '<sum>' WHERE id = ?", id);
  const std::string path = "/edit/" + std::to_string(id);
  // The tags were given as "b, a" and appear in the field sorted, as "a, b".
  EXPECT_THAT(handle_edit_form(id).body,
              HasSubstr("<h1>edit page</h1><p><b>Old &amp; title</b><br><small>https://e.test/&lt;1&gt;</small></p><form "
                        "method=\"post\" action=\"" + path + "\"><input type=\"hidden\" name=\"_csrf\" value=\"tok\">"
                        "<label>Title:</label><br><input name=\"title\" value=\"Old &amp; title\" size=\"60\"><br><br>"
                        "<label>Summary (shown in search results):</label><br><textarea name=\"summary\" rows=\"3\" "
                        "cols=\"60\">&lt;sum&gt;</textarea><br><br><label>Note (why you saved this):</label><br><input "
                        "name=\"note\" value=\"n\" size=\"50\"><br><br><label>Tags (comma-separated):</label><br><input "
                        "name=\"tags\" value=\"a, b\" size=\"50\"><br><br><button type=\"submit\">save</button></form>"
                        "<p></p><a href=\"/pages\">back</a>"));
  EXPECT_EQ(handle_edit_form(id + 100).status, 404);

  // The summary field is missing here, and the form treats that as emptied: the row becomes
  // "New||why". This differs from PATCH in the API, which keeps what is not named.
  Response saved = handle_edit_submit(id, {{"title", {" New "}}, {"note", {"why"}}, {"tags", {"Solar, b"}}});
  EXPECT_EQ(saved.headers.get("Location"), "/pages");
  auto db = db::get_db();
  EXPECT_EQ(db->query_text("SELECT title || '|' || summary || '|' || note FROM pages WHERE id = ?", id), "New||why");
  EXPECT_EQ(tags_of(id), (std::vector<std::string>{"b", "solar"}));
  // No page uses "a" any more, so the tag itself is removed.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM tags WHERE name = 'a'"), 0);
  // The new note is searchable through the full-text index.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages_fts WHERE pages_fts MATCH 'why'"), 1);

  handle_edit_submit(id, {});  // every field emptied
  EXPECT_TRUE(tags_of(id).empty());
  EXPECT_EQ(db->query_int("SELECT count(*) FROM tags"), 0);
}

TEST_F(BrowseTest, DeleteConfirmationAndDeletion) {
  _set_request_token("tok");
  const auto id = add_page("https://d.test", "Doomed <page>", "only");
  const std::string path = "/delete/" + std::to_string(id);
  EXPECT_THAT(handle_delete_confirm(id).body,
              HasSubstr("<h1>confirm delete</h1><p>Remove <b>Doomed &lt;page&gt;</b><br><small>https://d.test</small></p>"
                        "<form method=\"post\" action=\"" + path + "\"><input type=\"hidden\" name=\"_csrf\" "
                        "value=\"tok\"><button type=\"submit\">yes, delete</button></form> <a href=\"/pages\">cancel</a>"));
  // The confirmation page reports an unknown id with 404, but the deletion below just returns to
  // the list and removes nothing.
  EXPECT_EQ(handle_delete_confirm(id + 1).status, 404);
  EXPECT_EQ(handle_delete(id + 1).headers.get("Location"), "/pages");
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 1);
  handle_delete(id);
  EXPECT_EQ(count("SELECT count(*) FROM pages"), 0);
  // The page's only tag goes with it.
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(handle_delete_confirm(id).status, 404);
}

TEST_F(BrowseTest, TagListAndTagPages) {
  // Together with the page below, 56 pages carry "solar punk", which makes two pages of 50 and 6.
  for (int i = 1; i <= 55; ++i) add_page("https://s.test/" + std::to_string(i), "S" + std::to_string(i), "solar punk");
  const auto both = add_page("https://x.test", "X & Y", "solar punk, a<b", "note");
  EXPECT_THAT(handle_tags().body, HasSubstr("<h1>tags</h1><ul><li><a href=\"/tags/a%3Cb\">a&lt;b</a> (1)</li><li><a "
                                            "href=\"/tags/solar%20punk\">solar punk</a> (56)</li></ul>"));
  EXPECT_THAT(handle_tags().body, Not(HasSubstr(">back</a>")));

  const std::string first = handle_tag_browse("solar punk", {}).body;
  // Entries here have neither the checkbox nor the edit and remove links of the main list, and the
  // newest again comes first.
  EXPECT_THAT(first, HasSubstr("<h1>tag: solar punk</h1><p>56 pages</p><ul><li>X &amp; Y \u2014 <em>note</em> <a "
                               "href=\"/tags/a%3Cb\">[a&lt;b]</a> <a href=\"/tags/solar%20punk\">[solar punk]</a> "
                               "<small>(<a href=\"https://x.test\" rel=\"noreferrer noopener\">https://x.test</a>)"
                               "</small></li><li>S55 <a"));
  EXPECT_THAT(first, HasSubstr("</ul><p class=\"pagination\">page 1 of 2 | <a href=\"/tags/solar%20punk?p=2\">next "
                               "&raquo;</a></p><a href=\"/tags\">all tags</a> | <a href=\"/\">back</a>"));
  EXPECT_EQ(items(first), 50);
  EXPECT_EQ(items(handle_tag_browse("solar punk", {{"p", {"2"}}}).body), 6);
  // A single result is worded "1 page", without the plural s.
  EXPECT_THAT(handle_tag_browse("a<b", {}).body, HasSubstr("<h1>tag: a&lt;b</h1><p>1 page</p>"));
  // The name is matched exactly as given and not lower-cased. An unknown tag is an empty list, not
  // a 404.
  EXPECT_THAT(handle_tag_browse("Solar Punk", {}).body, HasSubstr("<p>0 pages</p><ul></ul><a href=\"/tags\">"));
  (void)both;
}

// Every tag's link, followed through the route table, opens that tag's own page.
TEST_F(BrowseTest, TagLinksOpenTheirOwnTagWhateverTheName) {
  // Most of these names hold a character with a meaning of its own in an address, such as "#",
  // "?", "%" or "/". Left unencoded, the link would be cut short, decoded wrongly or matched to
  // another route.
  const std::vector<std::string> names = {"c#", "what?", "50%", "na\xC3\xAFve", "a/b", "x&y"};
  for (std::size_t i = 0; i < names.size(); ++i) add_page("https://t.test/" + std::to_string(i), "T" + std::to_string(i), names[i]);
  const std::string list = handle_tags().body;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string label = ">" + esc(names[i]) + "</a>";
    // The quote in front of the label is the one that closes the href, so its position marks the
    // end of the link.
    const auto end = list.find("\"" + label);
    ASSERT_NE(end, std::string::npos) << names[i];
    // Goes back to the nearest href and skips the 6 characters of its opening, leaving just the
    // path.
    const auto start = list.rfind("href=\"", end) + 6;
    Request request;
    request.method = "GET";
    // The path is passed on still percent-encoded, just as the link has it, so decoding it is left
    // to the routing.
    request.path = list.substr(start, end - start);
    const Response response = dispatch_page_request(request);
    EXPECT_EQ(response.status, 200) << request.path;
    EXPECT_THAT(response.body, HasSubstr("<h1>tag: " + esc(names[i]) + "</h1><p>1 page</p><ul><li>T" + std::to_string(i) + " "))
        << request.path;
  }
}

}  // namespace
}  // namespace murelin::handlers
