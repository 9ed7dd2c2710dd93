// Link checks and their results, kept in the database so that a check cut short by a kill or
// restart goes on where it stopped.
//
// A check covers the pages saved when it was created (ids up to the largest id then); a page
// still to check is one of those, not deleted since, without a result of this check. Each page
// keeps only its latest result (link_health, one row per page, deleted with the page); writing a
// page's result and nothing else is all a check changes. A check has ended when its finished time
// is set; at most one check is unfinished at a time (the caller checks with
// find_unfinished_link_check inside the transaction that creates one).
//
// Every function works on the caller's connection without committing it (the caller commits),
// and passes SqliteError on. No state of its own; a connection is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/link_check.h"
#include "store/page_store.h"
#include "store/sqlite.h"

namespace murelin::db {

struct LinkCheckProgress {
  std::int64_t check_id = 0;
  std::string started, finished;  // timestamps; finished is empty while the check runs
  std::string network_down;       // when it stopped because no site answered; empty otherwise
  std::int64_t total = 0;         // pages it covers that still exist
  std::int64_t checked = 0;       // of those, pages with a result of this check
  std::array<std::int64_t, LINK_STATES> by_state{};  // those results by LinkState
};

// A saved page with its latest link result.
struct PageHealth {
  std::int64_t id = 0;
  std::string url, title, note;
  LinkState state = LinkState::Ok;
  std::string final_url, detail, checked;
};

// The id of the check that has not ended, if any (running, or stopped with the network down).
std::optional<std::int64_t> find_unfinished_link_check(Connection& db);
// The id of the check that has not ended and is not stopped with the network down, if any: the
// one to work on.
std::optional<std::int64_t> find_running_link_check(Connection& db);
// Stops the unfinished check check_id because no site answered, at the given time; it keeps
// its results and goes on when resumed. Changes nothing for a check that has ended.
void stop_link_check_network_down(Connection& db, std::int64_t check_id, const std::string& when);
// Lets a check stopped with the network down go on with the pages it has not checked yet.
void resume_link_check(Connection& db, std::int64_t check_id);
// Creates a check of every page saved now, started at the given time. Returns its id.
std::int64_t create_link_check(Connection& db, const std::string& started);
// Up to limit pages still to check for check_id with ids above after_id, in id order. Reads only.
std::vector<PageAddress> read_pages_to_check(Connection& db, std::int64_t check_id, std::int64_t after_id,
                                             std::int64_t limit);
// The number of pages still to check for check_id.
std::int64_t count_pages_to_check(Connection& db, std::int64_t check_id);
// Records result as the page's latest, made by check_id at checked (replacing an earlier one).
// A page deleted meanwhile gets nothing (its result would have no page).
void record_link_health(Connection& db, std::int64_t page_id, std::int64_t check_id, const LinkCheck& result,
                        const std::string& checked);
// Sets the check's finished time (once; later calls change nothing).
void finish_link_check(Connection& db, std::int64_t check_id, const std::string& finished);
// The progress of the newest check, nullopt when none was ever created.
std::optional<LinkCheckProgress> latest_link_check_progress(Connection& db);

// Pages whose latest result is state, newest first (by id), limit rows from offset.
std::vector<PageHealth> list_pages_by_health(Connection& db, LinkState state, std::int64_t limit,
                                             std::int64_t offset);
std::int64_t count_pages_by_health(Connection& db, LinkState state);

}  // namespace murelin::db
