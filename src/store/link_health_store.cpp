/*
 * Keeps link checks and the result of each page in SQL, so progress is worked out from rows and
 * not held in memory. A run begins with create_link_check, takes batches from read_pages_to_check,
 * writes outcomes with record_link_health and ends with finish_link_check; a check stopped for the
 * network stays unfinished until resume_link_check clears its mark. A page counts as done when its
 * link_health row carries the check's id, which ties the reading, counting and recording queries
 * together.
 */
#include "store/link_health_store.h"

#include <utility>

namespace murelin::db {

std::optional<std::int64_t> find_unfinished_link_check(Connection& db) {
  return db.query_int("SELECT id FROM link_checks WHERE finished IS NULL ORDER BY id LIMIT 1");
}

std::optional<std::int64_t> find_running_link_check(Connection& db) {
  return db.query_int("SELECT id FROM link_checks WHERE finished IS NULL AND network_down IS NULL ORDER BY id LIMIT 1");
}

void stop_link_check_network_down(Connection& db, std::int64_t check_id, const std::string& when) {
  db.execute("UPDATE link_checks SET network_down = ? WHERE id = ? AND finished IS NULL", when, check_id);
}

void resume_link_check(Connection& db, std::int64_t check_id) {
  db.execute("UPDATE link_checks SET network_down = NULL WHERE id = ?", check_id);
}

std::int64_t create_link_check(Connection& db, const std::string& started) {
  // The largest id is frozen here as the check's upper bound: with 10 as the largest, a page saved
  // later as 11 is not covered. An empty table gives 0, so the check covers nothing.
  db.execute("INSERT INTO link_checks (last_page_id, started) VALUES ((SELECT coalesce(max(id), 0) FROM pages), ?)",
             started);
  return db.last_insert_rowid();
}

std::vector<PageAddress> read_pages_to_check(Connection& db, std::int64_t check_id, std::int64_t after_id,
                                             std::int64_t limit) {
  // The left join keeps pages that never had a result; their h.check_id is NULL, and as NULL != ?
  // is not true in SQL, they need the separate IS NULL test. Paging goes by id and not by offset,
  // because recorded pages drop out of this set and an offset would skip others.
  Statement stmt = db.prepare(
      "SELECT p.id, p.url FROM pages p LEFT JOIN link_health h ON h.page_id = p.id "
      "WHERE p.id > ? AND p.id <= (SELECT last_page_id FROM link_checks WHERE id = ?) "
      "AND (h.check_id IS NULL OR h.check_id != ?) ORDER BY p.id LIMIT ?");
  stmt.bind_all(after_id, check_id, check_id, limit);
  std::vector<PageAddress> pages;
  while (stmt.step()) pages.push_back({stmt.column_int(0), stmt.column_text(1)});
  return pages;
}

std::int64_t count_pages_to_check(Connection& db, std::int64_t check_id) {
  return db
      .query_int(
          "SELECT count(*) FROM pages p LEFT JOIN link_health h ON h.page_id = p.id "
          "WHERE p.id <= (SELECT last_page_id FROM link_checks WHERE id = ?) "
          "AND (h.check_id IS NULL OR h.check_id != ?)",
          check_id, check_id)
      .value_or(0);
}

void record_link_health(Connection& db, std::int64_t page_id, std::int64_t check_id, const LinkCheck& result,
                        const std::string& checked) {
  // Selecting from pages makes a deleted page yield no row, so nothing is inserted for it. page_id
  // is bound last because its placeholder stands in the WHERE clause.
  db.execute(
      "INSERT INTO link_health (page_id, check_id, state, final_url, detail, checked) "
      "SELECT id, ?, ?, ?, ?, ? FROM pages WHERE id = ? "
      "ON CONFLICT (page_id) DO UPDATE SET check_id = excluded.check_id, state = excluded.state, "
      "final_url = excluded.final_url, detail = excluded.detail, checked = excluded.checked",
      check_id, link_state_name(result.state), result.final_url, result.detail, checked, page_id);
}

void finish_link_check(Connection& db, std::int64_t check_id, const std::string& finished) {
  db.execute("UPDATE link_checks SET finished = ? WHERE id = ? AND finished IS NULL", finished, check_id);
}

std::optional<LinkCheckProgress> latest_link_check_progress(Connection& db) {
  LinkCheckProgress progress;
  std::int64_t last_page_id = 0;
  {
    Statement stmt = db.prepare(
        "SELECT id, last_page_id, started, finished, network_down FROM link_checks ORDER BY id DESC LIMIT 1");
    if (!stmt.step()) return std::nullopt;
    progress.check_id = stmt.column_int(0);
    last_page_id = stmt.column_int(1);
    progress.started = stmt.column_text(2);
    progress.finished = stmt.column_text(3);
    progress.network_down = stmt.column_text(4);
  }
  // Counts only pages that still exist, so the total can shrink when pages are deleted during a
  // check.
  progress.total = db.query_int("SELECT count(*) FROM pages WHERE id <= ?", last_page_id).value_or(0);
  Statement stmt = db.prepare("SELECT state, count(*) FROM link_health WHERE check_id = ? GROUP BY state");
  stmt.bind(1, progress.check_id);
  while (stmt.step()) {
    const std::optional<LinkState> state = link_state_from_name(stmt.column_text(0));
    // An unknown state name is left out of checked as well, which keeps checked equal to the sum
    // of by_state.
    if (!state) continue;
    progress.by_state[static_cast<std::size_t>(*state)] = stmt.column_int(1);
    progress.checked += stmt.column_int(1);
  }
  return progress;
}

std::vector<PageHealth> list_pages_by_health(Connection& db, LinkState state, std::int64_t limit,
                                             std::int64_t offset) {
  // Rows are matched by the stored name of the state, so the state itself is not read back but
  // filled in from the argument.
  Statement stmt = db.prepare(
      "SELECT p.id, p.url, p.title, p.note, h.final_url, h.detail, h.checked FROM link_health h "
      "JOIN pages p ON p.id = h.page_id WHERE h.state = ? ORDER BY p.id DESC LIMIT ? OFFSET ?");
  stmt.bind_all(link_state_name(state), limit, offset);
  std::vector<PageHealth> pages;
  while (stmt.step()) {
    PageHealth page;
    page.id = stmt.column_int(0);
    page.url = stmt.column_text(1);
    page.title = stmt.column_text(2);
    page.note = stmt.column_text(3);
    page.state = state;
    page.final_url = stmt.column_text(4);
    page.detail = stmt.column_text(5);
    page.checked = stmt.column_text(6);
    pages.push_back(std::move(page));
  }
  return pages;
}

std::int64_t count_pages_by_health(Connection& db, LinkState state) {
  return db.query_int("SELECT count(*) FROM link_health WHERE state = ?", link_state_name(state)).value_or(0);
}

}  // namespace murelin::db
