// The bookmark file that browsers and bookmark managers exchange (the Netscape bookmark
// format): reading the bookmarks out of one, and writing saved pages into one.
//
// The format is loose HTML: <DT><A HREF=… ADD_DATE=… TAGS="a,b">title</A>, optionally followed
// by <DD>note, inside <DL> lists that nest under <H3> folder headings. The reader scans the tags
// in one pass (no tree, no recursion, linear in the input), so any nesting depth and any size
// are safe; it never refuses a file, it takes what it can recognise. Pure functions, no state,
// safe on any thread, no SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::db {

struct BookmarkEntry {
  std::string url;    // the HREF, entities decoded, trimmed
  std::string title;  // the link text, entities decoded, trimmed
  std::string note;   // the <DD> text after the link, "" when none
  std::optional<std::int64_t> add_date;  // seconds since 1970 (ADD_DATE), when given as a number
  // The TAGS attribute's names (split at ",", trimmed, empty ones dropped). In a file where no
  // link carries a TAGS attribute at all (as Chromium writes them), the names of the folders the
  // link sits in instead, outermost first, leaving out the browsers' own top folders (the
  // toolbar and unfiled folders, which they mark with an attribute). Commas inside a folder
  // name become spaces, since tag text is split at commas.
  std::vector<std::string> tags;
};

// True when text looks like a bookmark file: its first markup, after white space and a byte
// order mark, is the <!DOCTYPE NETSCAPE-Bookmark-file-1> line or a <DL>/<DT>/<META>/<TITLE>/<H1>.
bool looks_like_bookmark_file(std::string_view text);

// The bookmarks of a bookmark file in file order; links without an HREF are left out. Text is
// decoded from UTF-8 (ill-formed bytes become U+FFFD) with HTML character references (the
// named ones browsers write, and numeric ones) resolved.
std::vector<BookmarkEntry> read_bookmark_file(std::string_view text);

// A page as the writer takes it.
struct BookmarkPage {
  std::string url, title, note;
  std::string saved;  // the saved time as timestamp text (local time); "" or malformed: no ADD_DATE
  std::vector<std::string> tags;
};

// A bookmark file holding pages in order, in one flat list: each as a <DT><A> with HREF, ADD_DATE
// (from the saved time), TAGS (when it has tags) and the title (the URL when it has none), and a
// <DD> with the note when it has one. Every text is escaped; line breaks in a note become spaces
// (a <DD> runs to the end of its line in readers that go by lines).
std::string write_bookmark_file(const std::vector<BookmarkPage>& pages);

}  // namespace murelin::db
