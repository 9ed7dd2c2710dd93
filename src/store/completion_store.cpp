#include "store/completion_store.h"

#include <algorithm>
#include <set>

#include "store/fts_matches.h"
#include "store/page_store.h"

namespace murelin::db {

namespace {

// Matching titles read and ranked for one answer, newest first.
constexpr std::size_t TITLE_CANDIDATES = 100;

// True when the typed words occur in a row in words, the last typed one as a prefix.
bool holds_typed_words(const std::vector<std::string>& words, const std::vector<std::string>& typed) {
  if (typed.empty() || words.size() < typed.size()) return false;
  for (std::size_t start = 0; start + typed.size() <= words.size(); ++start) {
    bool match = true;
    for (std::size_t i = 0; match && i < typed.size(); ++i) {
      const std::string& word = words[start + i];
      match = i + 1 < typed.size() ? word == typed[i] : word.starts_with(typed[i]);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> find_title_completions(Connection& db, std::string_view typed, std::size_t limit) {
  const IndexTokenizer tokenizer(db);
  const std::vector<std::string> words = tokenizer.tokens(typed);
  if (words.empty() || limit == 0) return {};
  // A quoted phrase whose last word is a prefix, on the title column alone. Tokens never hold a
  // double quote, but one would be doubled here all the same.
  std::string phrase;
  for (const std::string& word : words) {
    if (!phrase.empty()) phrase += ' ';
    for (char c : word) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
  }
  // The newest matches in rowid order, which FTS5 reads without scoring every match: a prefix
  // of one or two letters matches thousands of titles, and ranking them all by BM25 costs more
  // than a browser waits for a completion. Only these candidates are ranked, below.
  Statement stmt = db.prepare(
      "SELECT p.title FROM (SELECT rowid AS id FROM pages_fts WHERE pages_fts MATCH ? ORDER BY rowid DESC LIMIT ?) "
      "AS hits JOIN pages p ON p.id = hits.id ORDER BY hits.id DESC");
  stmt.bind_all("title : \"" + phrase + "\" *", static_cast<std::int64_t>(TITLE_CANDIDATES));
  struct Candidate {
    std::string title;
    bool begins_with_typed;
  };
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  while (stmt.step()) {
    std::string title = stmt.column_text(0);
    if (title.empty() || !seen.insert(title).second) continue;
    const std::vector<std::string> title_words = tokenizer.tokens(title);
    const bool begins = title_words.size() >= words.size() &&
                        holds_typed_words({title_words.begin(), title_words.begin() + words.size()}, words);
    candidates.push_back({std::move(title), begins});
  }
  // A title that begins with the typed words completes them best; then shorter titles, which
  // the typed words say more of; then the newer page.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.begins_with_typed != b.begins_with_typed) return a.begins_with_typed;
    return a.title.size() < b.title.size();
  });
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < candidates.size() && i < limit; ++i) titles.push_back(std::move(candidates[i].title));
  return titles;
}

std::vector<std::string> find_tag_completions(Connection& db, std::string_view typed, std::size_t limit) {
  const IndexTokenizer tokenizer(db);
  const std::vector<std::string> words = tokenizer.tokens(typed);
  if (words.empty() || limit == 0) return {};
  std::vector<TagCount> tags = list_tags_with_page_counts(db);
  std::stable_sort(tags.begin(), tags.end(), [](const TagCount& a, const TagCount& b) { return a.pages > b.pages; });
  std::vector<std::string> names;
  for (TagCount& tag : tags) {
    if (names.size() == limit) break;
    if (holds_typed_words(tokenizer.tokens(tag.name), words)) names.push_back(std::move(tag.name));
  }
  return names;
}

}  // namespace murelin::db
