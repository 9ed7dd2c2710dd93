// Signed-in sessions of the network listener. A session is a random 256-bit value that lives
// only in the browser's cookie; the table keeps its SHA-256 digest, the browser's User-Agent,
// the address it signed in from, and when it was made and last seen. A session ends 30 days
// after it was last seen (sliding), when revoked, when its browser signs out, or when the
// password changes.
//
// Every function borrows its own pooled connection unless handed one; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.h"

namespace murelin::db {

constexpr std::chrono::seconds SESSION_LIFETIME = std::chrono::hours(24 * 30);
// last_seen is written at most this often per session, so checking stays a read.
constexpr std::chrono::seconds SESSION_TOUCH_INTERVAL = std::chrono::seconds(60);

struct Session {
  std::int64_t id = 0;
  std::string user_agent;
  std::string address;
  std::int64_t created = 0;    // seconds since the epoch
  std::int64_t last_seen = 0;  // seconds since the epoch
};

// A new session: returns the cookie value (64 lower-case hex characters from libsodium's
// randombytes); stores only its digest.
std::string create_session(std::string_view user_agent, std::string_view address);
// The live session whose cookie value was presented, or nullopt (unknown, malformed or
// expired; an expired one is deleted). Moves its last_seen (and so its end) forward; *refreshed
// is set when it did, so that the caller can send the cookie again with a fresh lifetime.
std::optional<Session> find_session(std::string_view cookie_value, std::string_view address, bool* refreshed = nullptr);
// Ends the session of that cookie value, if any.
void end_session(std::string_view cookie_value);
// Ends the session with that id; false when there was none.
bool revoke_session(std::int64_t id);
// Ends every session, on the caller's connection (inside its transaction, if any).
void end_all_sessions(Connection& db);
// Live sessions, last seen first.
std::vector<Session> list_sessions();

// The SHA-256 digest of a cookie value as 64 lower-case hex characters (what the table keeps).
std::string session_digest(std::string_view cookie_value);

}  // namespace murelin::db
