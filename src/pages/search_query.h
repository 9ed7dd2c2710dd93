// Turning the words of a search into an FTS5 query expression. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace murelin::handlers {

// Lower-case words that are never put into a full-text query (56 of them).
extern const std::vector<std::string_view> _STOPWORDS;

// Returns an FTS5 MATCH expression for query; never fails.
//
// The text is split at runs of Unicode white space. From each word the characters
// " ' ( ) * + - ^ ~ and NUL are deleted; empty words and stopwords are dropped. Every kept
// word is emitted in double quotes (an FTS5 string), except a word at the last position of the
// split, which is emitted bare with a trailing "*" (a prefix term) and so keeps whatever FTS5
// syntax its remaining characters have (an invalid expression then fails in the query, which
// the search page treats as no hits). Terms are joined by single spaces (FTS5 reads that as
// AND); with no term the result is "" (two double quotes), which matches nothing.
std::string _sanitize_fts_query(std::string_view query);

}  // namespace murelin::handlers
