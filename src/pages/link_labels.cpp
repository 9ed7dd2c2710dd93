#include "pages/link_labels.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/mutex.h"
#include "pages/page_text.h"
#include "store/link_store.h"

namespace murelin::handlers {

namespace {

// All lower-cased labels back to back in link id order; label i spans
// text[starts[i], starts[i + 1]) (starts has one more entry than there are links).
struct LabelCopy {
  std::string text;
  std::vector<std::size_t> starts{0};
  std::vector<std::int64_t> link_ids;
  std::vector<std::int64_t> page_ids;
  std::string database;       // the file the copy was made from
  std::int64_t max_id = 0;    // the largest link id copied
  std::size_t live_at_check = 0;  // live rows when they were last counted
};

// Rows appended since the last count after which the table is counted again, as a share of the
// rows live then (and at least a fixed number), and the share of deleted rows that makes the
// copy start afresh.
constexpr double RECOUNT_SHARE = 0.25;
constexpr std::size_t RECOUNT_MIN_ROWS = 2000;
constexpr double STALE_SHARE = 0.25;

Mutex label_copy_lock;
LabelCopy label_copy GUARDED_BY(label_copy_lock);

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The full lower-case form, with a fast path for ASCII (whose full lower case is ASCII's).
void append_lowered(std::string& out, std::string_view label) {
  if (is_ascii(label)) {
    for (char c : label) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    out += lower_text(label);
  }
}

void append_rows_after(LabelCopy& copy, std::int64_t after_id, db::Connection& db) {
  db::for_each_link_after(db, after_id, [&](std::int64_t link_id, std::int64_t page_id, std::string_view label) {
    append_lowered(copy.text, label);
    copy.starts.push_back(copy.text.size());
    copy.link_ids.push_back(link_id);
    copy.page_ids.push_back(page_id);
  });
}

void rebuild(LabelCopy& copy, const std::string& database, db::Connection& db) {
  copy = LabelCopy{};
  copy.database = database;
  append_rows_after(copy, 0, db);
  copy.max_id = copy.link_ids.empty() ? 0 : copy.link_ids.back();
  copy.live_at_check = copy.link_ids.size();
}

// Brings the copy up to date: rows with ids above the largest copied id are new (ids only
// grow) and are appended. Deleted rows stay in the copy, stale, until it is rebuilt; a lookup
// skips them, since their rows are gone. Counting the table is what finds how many went stale,
// and it reads every row, so it is done only after the copy has grown by a fair share.
void refresh(LabelCopy& copy, db::Connection& db) {
  const char* file = sqlite3_db_filename(db.handle(), "main");
  const std::string database = file ? file : "";
  if (database != copy.database) return rebuild(copy, database, db);
  const std::int64_t max_id = db::max_link_id(db);
  if (max_id <= copy.max_id) return;
  append_rows_after(copy, copy.max_id, db);
  copy.max_id = copy.link_ids.empty() ? 0 : std::max(copy.max_id, copy.link_ids.back());
  const std::size_t grown = copy.link_ids.size() - std::min(copy.link_ids.size(), copy.live_at_check);
  if (grown < std::max<std::size_t>(RECOUNT_MIN_ROWS, RECOUNT_SHARE * copy.live_at_check)) return;
  const auto live = static_cast<std::size_t>(db::count_links(db));
  if (copy.link_ids.size() > live * (1 + STALE_SHARE)) return rebuild(copy, database, db);
  copy.live_at_check = live;
}

}  // namespace

void for_each_label_match(const std::vector<std::string>& words, db::Connection& db,
                          const std::function<bool(const LabelMatch&)>& visit) {
  MutexLock lock(label_copy_lock);
  LabelCopy& copy = label_copy;
  try {
    refresh(copy, db);
  } catch (...) {
    copy = LabelCopy{};
    throw;
  }
  const std::size_t links = copy.link_ids.size();
  if (links == 0 || words.empty()) return;

  // For each word the next label (by position) that holds it; labels are visited in order of
  // the smallest such position over all words.
  const char* text = copy.text.data();
  const std::size_t size = copy.text.size();
  auto next_label_with = [&](const std::string& word,
                             std::size_t from_label) REQUIRES(label_copy_lock) -> std::size_t {
    std::size_t from = copy.starts[from_label];
    while (from < size) {
      const void* hit = ::memmem(text + from, size - from, word.data(), word.size());
      if (hit == nullptr) return links;
      const std::size_t at = static_cast<const char*>(hit) - text;
      // The label holding position at; a hit that runs over its end spans two labels.
      const std::size_t label =
          std::upper_bound(copy.starts.begin(), copy.starts.end(), at) - copy.starts.begin() - 1;
      if (at + word.size() <= copy.starts[label + 1]) return label;
      from = at + 1;
    }
    return links;
  };
  std::vector<std::size_t> next(words.size());
  for (std::size_t w = 0; w < words.size(); ++w) next[w] = next_label_with(words[w], 0);
  while (true) {
    const std::size_t label = *std::min_element(next.begin(), next.end());
    if (label >= links) return;
    if (!visit({copy.link_ids[label], copy.page_ids[label]})) return;
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (next[w] == label) next[w] = next_label_with(words[w], label + 1);
    }
  }
}

}  // namespace murelin::handlers
