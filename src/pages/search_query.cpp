#include "pages/search_query.h"

#include <algorithm>
#include <string_view>

#include "pages/page_text.h"

namespace murelin::handlers {

const std::vector<std::string_view> _STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",   "be",   "by",   "do",   "he",    "if",    "in",    "is",
    "it",   "me",   "my",   "no",   "of",   "on",   "or",   "so",   "to",    "we",    "and",   "are",
    "but",  "can",  "did",  "for",  "had",  "has",  "how",  "its",  "not",   "she",   "the",   "was",
    "who",  "you",  "been", "does", "from", "have", "into", "that", "they",  "this",  "were",  "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};

namespace {

// The NUL character goes too: SQLite reads an FTS5 expression only up to the first NUL, so one
// inside a quoted term would leave the string unterminated and fail the whole query.
constexpr std::string_view REMOVED_CHARACTERS{"\"'()*+-^~\0", 10};

bool is_stopword(std::string_view word) {
  return std::find(_STOPWORDS.begin(), _STOPWORDS.end(), word) != _STOPWORDS.end();
}

}  // namespace

std::string _sanitize_fts_query(std::string_view query) {
  const std::vector<std::string> words = split_words(query);
  std::string expression;
  for (std::size_t position = 0; position < words.size(); ++position) {
    std::string word;
    for (char c : words[position]) {
      if (REMOVED_CHARACTERS.find(c) == std::string_view::npos) word += c;
    }
    // The split already cut at white space, so nothing is left to trim here.
    if (word.empty() || is_stopword(lower_text(word))) continue;
    if (!expression.empty()) expression += ' ';
    // Only the word in the last position of the split becomes a prefix term: when that word
    // was dropped, no term carries the asterisk.
    if (position + 1 == words.size()) {
      expression += word + "*";
    } else {
      expression += "\"" + word + "\"";
    }
  }
  return expression.empty() ? "\"\"" : expression;
}

}  // namespace murelin::handlers
