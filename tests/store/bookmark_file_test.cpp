/*
 * Checks the reading, recognising and writing of browser bookmark files. Handwritten files in the
 * style of two browsers, and some broken ones, are read into entries and compared field by field.
 * Pages are then written out and read back, which ties the writer's escaping, tag list and dates
 * to what the reader understands.
 */
#include "store/bookmark_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace murelin::db {
namespace {

using Tags = std::vector<std::string>;

// One bookmark as a test expects it.
struct Expected {
  std::string url, title, note;
  Tags tags;
  // Left out where the link has no date or one that is not a number.
  std::optional<std::int64_t> add_date = std::nullopt;
};

// The sizes are asserted first because the loop indexes both lists. A failed ASSERT leaves just
// this helper, so the calling test goes on with its next file.
void expect_entries(const std::string& file, const std::vector<Expected>& expected) {
  const std::vector<BookmarkEntry> read = read_bookmark_file(file);
  ASSERT_EQ(read.size(), expected.size()) << file;
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].url, expected[i].url) << file;
    EXPECT_EQ(read[i].title, expected[i].title) << file;
    EXPECT_EQ(read[i].note, expected[i].note) << file;
    EXPECT_EQ(read[i].tags, expected[i].tags) << file;
    EXPECT_EQ(read[i].add_date, expected[i].add_date) << file;
  }
}

TEST(BookmarkFile, ReadsLinksNotesTagsAndFolders) {
  // The link inside the comment is skipped, as are anchors with no HREF or an empty one. "Solar,
  // punk ,," is split at commas, trimmed and rid of empty parts, which leaves two tags. Since TAGS
  // occurs in this file, the Reading folder does not become a tag of b.example, and its
  // description does not become a note. The date "soon" is dropped while its link is kept.
  const std::string firefox =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<!-- This is an automatically generated file. <A HREF=\"x\">no</A> -->\n"
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n"
      "<H1>Bookmarks Menu</H1>\n<DL><p>\n"
      "    <DT><A HREF=\"https://a.example/?x=1&amp;y=2\" ADD_DATE=\"1700000000\" LAST_MODIFIED=\"1\" "
      "TAGS=\"Solar, punk ,,\">Caf&eacute; &amp; &lt;b&gt; &#233;&#x263A; &quot;q&quot;</A>\n"
      "    <DD>why &#39;this&#39;\n"
      "    <DT><H3 ADD_DATE=\"1\">Reading</H3>\n"
      "    <DD>folder description, not a note\n"
      "    <DL><p>\n"
      "        <DT><A HREF='https://b.example/' ADD_DATE=\"soon\">  B  </A>\n"
      "    </DL><p>\n"
      "    <DT><A HREF=https://c.example/ TAGS=\"\">C</A>\n"
      "    <DT><A NAME=\"anchor\">no href</A>\n"
      "    <DT><A HREF=\"\">empty href</A>\n"
      "</DL>\n";
  // &eacute; is not among the references browsers write: it stays as it is.
  expect_entries(firefox, {{"https://a.example/?x=1&y=2", "Caf&eacute; & <b> \u00e9\u263a \"q\"", "why 'this'",
                            Tags{"Solar", "punk"}, 1700000000},
                           {"https://b.example/", "B", "", Tags{}},
                           {"https://c.example/", "C", "", Tags{}}});

  // Without any TAGS attribute, the folders are the tags, minus the browser's own top folders.
  const std::string chromium =
      "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n"
      "    <DT><H3 ADD_DATE=\"1\" PERSONAL_TOOLBAR_FOLDER=\"true\">Bookmarks bar</H3>\n"
      "    <DL><p>\n"
      "        <DT><A HREF=\"https://top.example/\">Top</A>\n"
      "        <DT><H3>Cooking, baking</H3>\n"
      "        <DL><p>\n"
      "            <DT><H3>Bread</H3>\n"
      "            <DL><p>\n"
      "                <DT><A HREF=\"https://bread.example/\">Bread</A>\n"
      "                <DD>sourdough\n"
      "            </DL><p>\n"
      "            <DT><A HREF=\"https://cake.example/\">Cake</A>\n"
      "        </DL><p>\n"
      "    </DL><p>\n"
      "    <DT><H3>Other</H3>\n"
      "    <DL><p>\n"
      "        <DT><A HREF=\"https://other.example/\">Other \xFF</A>\n"
      "    </DL><p>\n"
      "</DL><p>\n";
  // A comma in a folder name turns into a space, so "Cooking, baking" ends up with two spaces and
  // stays one tag. Cake comes after the end of Bread's list and so carries the outer folder alone.
  // The invalid byte \xFF is read as U+FFFD.
  expect_entries(chromium, {{"https://top.example/", "Top", "", Tags{}},
                            {"https://bread.example/", "Bread", "sourdough", Tags{"Cooking  baking", "Bread"}},
                            {"https://cake.example/", "Cake", "", Tags{"Cooking  baking"}},
                            {"https://other.example/", "Other \uFFFD", "", Tags{"Other"}}});

  // Broken markup: unclosed links and lists, stray "<", a file cut short.
  expect_entries("<DL><DT><A HREF=\"https://u.example/\">Unclosed <DT><A HREF=\"https://v.example/\">V < W</A>"
                 "<DD>note &unknown; & more<DT><A HREF=\"https://w.example/\" TAGS=\"t\">cut",
                 {{"https://u.example/", "Unclosed", "", Tags{}},
                  {"https://v.example/", "V < W", "note &unknown; & more", Tags{}},
                  {"https://w.example/", "cut", "", Tags{"t"}}});
  expect_entries("", {});
  // A file that ends inside an attribute value yields no entry.
  expect_entries("<A HREF=\"", {});
  // Nesting far deeper than any browser writes is no trouble for the one-pass reader.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<DT><H3>f</H3><DL>";
  deep += "<DT><A HREF=\"https://deep.example/\">deep</A>";
  // Every folder here is called "f", so the count also shows that repeated folder names are not
  // merged.
  EXPECT_EQ(read_bookmark_file(deep).at(0).tags.size(), 100000u);
}

TEST(BookmarkFile, RecognisesBookmarkFiles) {
  // A byte order mark and spaces may come before the doctype, whose case does not matter.
  EXPECT_TRUE(looks_like_bookmark_file("\xEF\xBB\xBF  <!doctype netscape-Bookmark-file-1>\n<DL>"));
  // A bare list is enough without a doctype, whereas the HTML page below has neither and is
  // refused.
  EXPECT_TRUE(looks_like_bookmark_file("\n<DL><p><DT><A HREF=\"x\">x</A>"));
  EXPECT_FALSE(looks_like_bookmark_file("[{\"url\": \"https://a.example/\"}]"));
  EXPECT_FALSE(looks_like_bookmark_file("<html><body>page</body></html>"));
  EXPECT_FALSE(looks_like_bookmark_file(""));
}

TEST(BookmarkFile, WrittenPagesReadBackTheSame) {
  // Between them the pages cover characters that need escaping, a missing title, a note of two
  // lines, and a saved time that is valid, empty or unreadable.
  const std::vector<BookmarkPage> pages = {
      {"https://a.example/?q=1&r=\"2\"", "Title <with> 'marks' & more", "a note & <tag>", "2026-01-02T03:04:05",
       {"solar punk", "a&b"}},
      {"https://b.example/", "", "", "", {}},
      {"https://c.example/\u00e9", "\u00c9t\u00e9", "line one\nline two", "not a time", {"x"}},
  };
  const std::string file = write_bookmark_file(pages);
  EXPECT_TRUE(looks_like_bookmark_file(file));
  // Without a title the URL stands in for it, and an empty date or tag list writes no attribute at
  // all.
  EXPECT_THAT(file, ::testing::HasSubstr("<DT><A HREF=\"https://b.example/\">https://b.example/</A>\n"));
  EXPECT_THAT(file, ::testing::HasSubstr("TAGS=\"solar punk,a&amp;b\">Title &lt;with&gt; &#39;marks&#39; &amp; more"
                                         "</A>\n    <DD>a note &amp; &lt;tag&gt;\n"));
  const std::vector<BookmarkEntry> read = read_bookmark_file(file);
  ASSERT_EQ(read.size(), 3u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(read[i].url, pages[i].url);
    EXPECT_EQ(read[i].title, pages[i].title.empty() ? pages[i].url : pages[i].title);
    EXPECT_EQ(read[i].tags, pages[i].tags);
  }
  EXPECT_EQ(read[0].note, pages[0].note);
  // The line break in the note comes back as a single space.
  EXPECT_EQ(read[2].note, "line one line two");
  // Guards the dereference below.
  ASSERT_TRUE(read[0].add_date);
  std::time_t seconds = static_cast<std::time_t>(*read[0].add_date);
  std::tm local{};
  // The saved text names no zone and is taken as local time. Turning the seconds back into local
  // time lets the check hold in whatever zone the machine uses, which a fixed number of seconds
  // would not.
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  EXPECT_EQ(std::string(text), pages[0].saved);
  // Neither an empty saved time nor one that cannot be parsed produces a date.
  EXPECT_FALSE(read[1].add_date);
  EXPECT_FALSE(read[2].add_date);
}

}  // namespace
}  // namespace murelin::db
