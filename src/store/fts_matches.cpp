#include "store/fts_matches.h"

#include <algorithm>
#include <charconv>

namespace murelin::db {

namespace {

// FTS5's extension interface of this connection, asked of the fts5() SQL function.
fts5_api* fts5_interface(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api == nullptr) throw SqliteError("FTS5 is not available", SQLITE_ERROR);
  return api;
}

// The walk over a column's tokens that turns covered token positions into byte spans.
struct SpanWalk {
  const std::vector<int>* covered = nullptr;  // token positions, ascending, without repeats
  std::size_t next = 0;                       // the first covered position not reached yet
  int position = 0;                           // position of the next token of the text
  std::string out;
};

int collect_span(void* context, int flags, const char*, int, int begin, int end) {
  auto& walk = *static_cast<SpanWalk*>(context);
  // A colocated token is a synonym at the position of the one before it.
  if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
  const int position = walk.position++;
  if (position != (*walk.covered)[walk.next]) return SQLITE_OK;
  if (!walk.out.empty()) walk.out += ' ';
  walk.out += std::to_string(begin) + ' ' + std::to_string(end);
  // Stopping early spares tokenizing the rest of a long text.
  return ++walk.next == walk.covered->size() ? SQLITE_DONE : SQLITE_OK;
}

void match_spans_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc,
                          sqlite3_value** argv) {
  if (argc != 1) {
    sqlite3_result_error(result, "murelin_match_spans takes the table and one column number", -1);
    return;
  }
  const int column = sqlite3_value_int(argv[0]);
  if (column < 0 || column >= api->xColumnCount(fts)) {
    sqlite3_result_error(result, "murelin_match_spans: no such column", -1);
    return;
  }
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  std::vector<int> covered;
  for (int i = 0; i < instances && rc == SQLITE_OK; ++i) {
    int phrase = 0, instance_column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &instance_column, &offset);
    if (rc != SQLITE_OK || instance_column != column) continue;
    // A phrase instance covers as many tokens as the phrase has, from its offset on.
    const int size = api->xPhraseSize(fts, phrase);
    for (int t = 0; t < size; ++t) covered.push_back(offset + t);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  std::sort(covered.begin(), covered.end());
  covered.erase(std::unique(covered.begin(), covered.end()), covered.end());
  SpanWalk walk;
  walk.covered = &covered;
  if (!covered.empty()) {
    const char* text = nullptr;
    int size = 0;
    rc = api->xColumnText(fts, column, &text, &size);
    if (rc == SQLITE_OK && text != nullptr) rc = api->xTokenize(fts, text, size, &walk, collect_span);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
      sqlite3_result_error_code(result, rc);
      return;
    }
  }
  sqlite3_result_text(result, walk.out.data(), static_cast<int>(walk.out.size()), SQLITE_TRANSIENT);
}

std::vector<MatchSpan> parse_spans(const std::string& text) {
  std::vector<MatchSpan> spans;
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    MatchSpan span;
    auto first = std::from_chars(at, end, span.begin);
    if (first.ec != std::errc() || first.ptr >= end) break;
    auto second = std::from_chars(first.ptr + 1, end, span.end);
    if (second.ec != std::errc()) break;
    spans.push_back(span);
    at = second.ptr + (second.ptr < end ? 1 : 0);
  }
  return spans;
}

struct TokenList {
  std::vector<std::string> tokens;
};

int collect_token(void* context, int flags, const char* token, int size, int, int) {
  if (!(flags & FTS5_TOKEN_COLOCATED)) static_cast<TokenList*>(context)->tokens.emplace_back(token, size);
  return SQLITE_OK;
}

}  // namespace

void register_match_functions(Connection& db) {
  fts5_api* api = fts5_interface(db.handle());
  const int rc = api->xCreateFunction(api, "murelin_match_spans", nullptr, match_spans_function, nullptr);
  if (rc != SQLITE_OK) throw SqliteError("cannot register murelin_match_spans", rc);
}

std::unordered_map<std::int64_t, std::vector<MatchSpan>> find_body_matches(Connection& db,
                                                                           const std::string& fts_query,
                                                                           const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, std::vector<MatchSpan>> matches;
  if (ids.empty()) return matches;
  // One statement for all the pages: the last word of a search is a prefix term, and FTS5
  // gathers the entries of every word it begins each time it runs the expression, so one run
  // that walks the matches past the other rows costs less than one run per page. The function
  // runs only for the rows of ids. The "+" keeps the list from FTS5, which would otherwise run
  // the expression once for each id of it; the range of the ids, which FTS5 does take, lets it
  // skip the matches outside.
  std::string placeholders;
  for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ",?" : "?";
  Statement stmt = db.prepare("SELECT rowid, murelin_match_spans(pages_fts, 1) FROM pages_fts WHERE pages_fts MATCH ? "
                              "AND rowid BETWEEN ? AND ? AND +rowid IN (" + placeholders + ")");
  const auto [lowest, highest] = std::minmax_element(ids.begin(), ids.end());
  stmt.bind_all(fts_query, *lowest, *highest);
  for (std::size_t i = 0; i < ids.size(); ++i) stmt.bind(static_cast<int>(i + 4), ids[i]);
  while (stmt.step()) {
    std::vector<MatchSpan> spans = parse_spans(stmt.column_text(1));
    if (!spans.empty()) matches.emplace(stmt.column_int(0), std::move(spans));
  }
  return matches;
}

IndexTokenizer::IndexTokenizer(Connection& db) {
  fts5_api* api = fts5_interface(db.handle());
  void* user_data = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &user_data, &methods_);
  if (rc != SQLITE_OK) throw SqliteError("the unicode61 tokenizer is not available", rc);
  rc = methods_.xCreate(user_data, nullptr, 0, &tokenizer_);
  if (rc != SQLITE_OK) throw SqliteError("cannot create the unicode61 tokenizer", rc);
}

IndexTokenizer::~IndexTokenizer() { methods_.xDelete(tokenizer_); }

std::vector<std::string> IndexTokenizer::tokens(std::string_view text) const {
  TokenList list;
  const int rc = methods_.xTokenize(tokenizer_, &list, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                    static_cast<int>(std::min<std::size_t>(text.size(), 1 << 30)), collect_token);
  if (rc != SQLITE_OK) throw SqliteError("cannot tokenize the text", rc);
  return std::move(list.tokens);
}

}  // namespace murelin::db
