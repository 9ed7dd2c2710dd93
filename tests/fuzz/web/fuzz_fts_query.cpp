// The full-text query sanitiser, checked against SQLite's FTS5 on an in-memory table with the
// columns of the page index. Every quoted term is an FTS5 string, so the expression without its
// last (bare, prefix) term is always accepted; the whole expression is accepted whenever that
// last term is an FTS5 bareword, and with the last term quoted as well it is always accepted.
// A last word with other FTS5 syntax may make the expression invalid: the search page counts
// that as no full-text hits.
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

  // The last term is bare exactly when it ends in "*" outside quotes.
  std::string head = expression;
  std::string last;
  if (expression.back() == '*') {
    std::size_t start = expression.rfind("\" ");
    start = start == std::string::npos ? 0 : start + 2;
    last = expression.substr(start, expression.size() - 1 - start);
    head = start == 0 ? "" : expression.substr(0, start - 1);
    require(last.find_first_of("\"'()*+-^~") == std::string::npos, "bare term holds no removed character");
  }
  if (!head.empty()) check(fts, head, true, "quoted terms are always accepted");
  if (!last.empty()) {
    check(fts, expression, is_bareword(last), "a bareword prefix term is accepted");
    check(fts, (head.empty() ? "" : head + " ") + "\"" + last + "\"*", true, "a quoted prefix term is accepted");
  } else {
    check(fts, expression, true, "an expression of quoted terms is accepted");
  }
  return 0;
}
