// The full-text query sanitiser, checked against SQLite's FTS5 on an in-memory table with the
// columns of the page index. Words are split where the tokenizer splits text, so every term is a
// quoted phrase of letters, digits and non-ASCII bytes, or (the last word, when it is one piece)
// a bare prefix term of the same characters: FTS5 accepts every expression the sanitiser makes.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "pages/search_query.h"
#include "web/text_codec.h"

namespace {

class Fts {
 public:
  Fts() {
    sqlite3_open(":memory:", &db_);
    exec("CREATE VIRTUAL TABLE pages_fts USING fts5(title, body, url, note)");
    exec("INSERT INTO pages_fts VALUES ('Search index', 'the body text', 'https://shop.test/', 'a note')");
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM pages_fts WHERE pages_fts MATCH ?", -1, &match_, nullptr);
  }
  ~Fts() {
    sqlite3_finalize(match_);
    sqlite3_close(db_);
  }

  // True when FTS5 accepts expression; otherwise the error text is in *error.
  bool accepts(const std::string& expression, std::string* error) {
    sqlite3_reset(match_);
    sqlite3_bind_text(match_, 1, expression.data(), static_cast<int>(expression.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(match_);
    if (rc == SQLITE_ROW) return true;
    *error = sqlite3_errmsg(db_);
    return false;
  }

 private:
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* match_ = nullptr;
};

// FTS5 bareword characters: ASCII letters and digits, "_", the substitute character and every
// non-ASCII byte.
bool is_bareword(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    auto byte = static_cast<unsigned char>(c);
    bool ok = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == 0x1A;
    if (!ok) return false;
  }
  return true;
}

void check(Fts& fts, const std::string& expression, bool must_accept, const char* property) {
  std::string error;
  if (fts.accepts(expression, &error) || !must_accept) return;
  std::fprintf(stderr, "expression: %s\nerror: %s\n", expression.c_str(), error.c_str());
  murelin::fuzz::require(false, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using murelin::fuzz::require;
  static Fts fts;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const std::string expression = murelin::handlers::_sanitize_fts_query(query);
  require(!expression.empty(), "expression is not empty");
  require(murelin::is_valid_utf8(expression), "expression is valid UTF-8");

  // Outside the column filters, only quotes, "*", ":" and spaces are FTS5 syntax in the result.
  for (char c : expression) {
    auto byte = static_cast<unsigned char>(c);
    bool ok = byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '"' || c == '*' || c == ':' || c == ' ';
    require(ok, "expression holds no other FTS5 syntax");
  }
  // The last term is bare exactly when it ends in "*" after a letter, digit or non-ASCII byte.
  if (expression.size() > 1 && expression.back() == '*' && expression[expression.size() - 2] != '"') {
    std::size_t start = expression.rfind(' ');
    start = start == std::string::npos ? 0 : start + 1;
    std::string last = expression.substr(start, expression.size() - 1 - start);
    const std::size_t colon = last.find(':');
    if (colon != std::string::npos) last = last.substr(colon + 1);
    require(is_bareword(last), "a bare prefix term is a bareword");
  }
  check(fts, expression, true, "every expression is accepted");
  return 0;
}
