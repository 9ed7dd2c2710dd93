// Where a full-text query matched, and the words of a text as the full-text index reads them:
// the two things that the search page's passages and the browser's suggestions need from FTS5
// beyond its ranking.
//
// register_match_functions adds the auxiliary function murelin_match_spans to one connection;
// the pool calls it for every connection it opens. The other functions work on the caller's
// connection, which they neither commit nor return. Each connection is used by one thread at
// a time; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

// A matched word of a column: byte offsets [begin, end) into the column's stored text.
struct MatchSpan {
  std::size_t begin = 0, end = 0;
  bool operator==(const MatchSpan&) const = default;
};

// Registers murelin_match_spans(<fts table>, column) on db: the byte spans of every token of
// that column (0-based) that an instance of a query phrase covers, as the text "b e b e ...",
// in text order; "" when the query matched nothing in that column. The tokens are those that
// FTS5's highlight() would mark: a column filter keeps its phrases out of other columns, and a
// prefix term covers the whole word it matched. Throws SqliteError when FTS5 is missing.
void register_match_functions(Connection& db);

// The matched words of the body of each page of ids for the MATCH expression fts_query, by
// page id; a page whose body holds no match (or that the expression does not match at all) is
// absent. Throws SqliteError for an expression that FTS5 refuses and on storage failures.
std::unordered_map<std::int64_t, std::vector<MatchSpan>> find_body_matches(Connection& db,
                                                                           const std::string& fts_query,
                                                                           const std::vector<std::int64_t>& ids);

// The page index's tokenizer (unicode61 as FTS5 ships it, which the index is created with),
// for reading other texts the way the index reads its own: split into words, lower-cased and
// with diacritics removed. Borrows db's FTS5 for its lifetime; one thread at a time.
class IndexTokenizer {
 public:
  // Throws SqliteError when FTS5 or its tokenizer is not available.
  explicit IndexTokenizer(Connection& db);
  ~IndexTokenizer();
  IndexTokenizer(const IndexTokenizer&) = delete;
  IndexTokenizer& operator=(const IndexTokenizer&) = delete;

  // The words of text in text order. Throws SqliteError when the tokenizer fails.
  std::vector<std::string> tokens(std::string_view text) const;

 private:
  fts5_tokenizer methods_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

}  // namespace murelin::db
