#include "pages/search_query.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pages/page_text.h"
#include "store/tag_store.h"

namespace murelin::handlers {

const std::vector<std::string_view> _STOPWORDS = {
    "a",    "i",    "an",   "as",   "at",   "be",   "by",   "do",   "he",    "if",    "in",    "is",
    "it",   "me",   "my",   "no",   "of",   "on",   "or",   "so",   "to",    "we",    "and",   "are",
    "but",  "can",  "did",  "for",  "had",  "has",  "how",  "its",  "not",   "she",   "the",   "was",
    "who",  "you",  "been", "does", "from", "have", "into", "that", "they",  "this",  "were",  "what",
    "when", "will", "with", "your", "about", "being", "where", "which"};

namespace {

// The columns of the page index a word may filter on ("title:mesh").
constexpr std::string_view COLUMNS[] = {"title", "body", "url", "note"};

bool is_stopword(std::string_view word) {
  return std::find(_STOPWORDS.begin(), _STOPWORDS.end(), word) != _STOPWORDS.end();
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Splits text where the index's tokenizer would: every ASCII character but letters and digits
// separates. Non-ASCII bytes stay in the pieces; FTS5 hands them to the same tokenizer inside a
// term, so a non-ASCII separator there still separates as it does in the indexed text.
std::vector<std::string> split_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (is_ascii_alnum(c) || static_cast<unsigned char>(c) >= 0x80) {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// A word is dropped when it is a stopword once its separators are gone ("it's"), or when each
// of its pieces is one.
bool is_stopword_word(const std::vector<std::string>& pieces) {
  std::string joined;
  bool all_stopwords = true;
  for (const std::string& piece : pieces) {
    joined += piece;
    all_stopwords = all_stopwords && is_stopword(lower_text(piece));
  }
  return all_stopwords || is_stopword(lower_text(joined));
}

// "title:" when word starts with a column name and a colon and has a term after it, else "";
// *rest is what follows the filter (the whole word when there is none).
std::string column_filter(std::string_view word, std::string_view* rest) {
  *rest = word;
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return "";
  const std::string name = lower_text(word.substr(0, colon));
  if (std::find(std::begin(COLUMNS), std::end(COLUMNS), name) == std::end(COLUMNS)) return "";
  if (split_pieces(word.substr(colon + 1)).empty()) return "";
  *rest = word.substr(colon + 1);
  return std::string(word.substr(0, colon)) + ":";
}

}  // namespace

std::string _sanitize_fts_query(std::string_view query) {
  // SQLite reads an FTS5 expression only up to the first NUL, so NULs are deleted before anything.
  std::string text(query);
  std::erase(text, '\0');
  const std::vector<std::string> words = split_words(text);
  std::string expression;
  for (std::size_t position = 0; position < words.size(); ++position) {
    std::string_view rest;
    const std::string column = column_filter(words[position], &rest);
    const std::vector<std::string> pieces = split_pieces(rest);
    if (pieces.empty() || is_stopword_word(pieces)) continue;
    if (!expression.empty()) expression += ' ';
    std::string phrase;
    for (const std::string& piece : pieces) phrase += (phrase.empty() ? "" : " ") + piece;
    // Only the word in the last position of the split is a prefix term: when that word was
    // dropped, no term carries the asterisk. A single piece stays a bareword (letters, digits and
    // non-ASCII bytes only, so always valid); several pieces become a quoted prefix phrase.
    const bool last = position + 1 == words.size();
    if (last && pieces.size() == 1) {
      expression += column + phrase + "*";
    } else {
      expression += column + "\"" + phrase + "\"" + (last ? "*" : "");
    }
  }
  return expression.empty() ? "\"\"" : expression;
}

TagFilters split_tag_filters(std::string_view query, const std::function<bool(const std::string&)>& tag_in_use) {
  TagFilters filters;
  for (const std::string& word : split_words(query)) {
    std::string_view name;
    if (word.size() > 1 && word[0] == '#') {
      if (tag_in_use(_tag_name(std::string_view(word).substr(1)))) name = std::string_view(word).substr(1);
    } else if (word.size() > 4 && lower_text(word.substr(0, 4)) == "tag:") {
      name = std::string_view(word).substr(4);
    }
    if (name.empty()) {
      filters.text += (filters.text.empty() ? "" : " ") + word;
      continue;
    }
    std::string tag = _tag_name(name);
    if (std::find(filters.tags.begin(), filters.tags.end(), tag) == filters.tags.end()) {
      filters.tags.push_back(std::move(tag));
    }
  }
  return filters;
}

}  // namespace murelin::handlers
