// Turning the words of a search into an FTS5 query expression. Pure and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace murelin::handlers {

// Lower-case words that are never put into a full-text query (56 of them).
extern const std::vector<std::string_view> _STOPWORDS;

// Returns an FTS5 MATCH expression for query that FTS5 always accepts; never fails.
//
// NUL characters are deleted, then the text is split into words at runs of Unicode white space.
// A word that starts with a column name of the page index and a colon ("title:mesh") keeps that
// filter in front of its term. The rest of each word is split into pieces where the index's
// tokenizer splits text: at every ASCII character other than a letter or digit ("os.path" gives
// "os" and "path"). A word without pieces, a word that is a stopword once its separators are
// removed ("it's") and a word whose pieces are all stopwords are dropped. A kept word becomes
// its pieces as a quoted phrase ("os path"), except the word at the last position of the split,
// which is a prefix term: bare with "*" when it has one piece (index*), else a quoted prefix
// phrase ("os path"*). Terms are joined by single spaces (FTS5 reads that as AND); with no term
// the result is "" (two double quotes), which matches nothing.
std::string _sanitize_fts_query(std::string_view query);

// A query with its tag filters taken out: each word "tag:name" (any case of "tag") with a name
// after the marker names a tag that every result must carry, and so does "#name" when
// tag_in_use(name) says a page carries that tag (else "#name" stays a word: "#" is common in
// text too). tags holds those names as the tag store keeps them (lower-cased), each once, in the
// order typed; text is the other words joined by single spaces.
struct TagFilters {
  std::string text;
  std::vector<std::string> tags;
};
TagFilters split_tag_filters(std::string_view query, const std::function<bool(const std::string&)>& tag_in_use);

}  // namespace murelin::handlers
