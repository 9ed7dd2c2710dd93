/*
 * Keeps browser sign-ins as rows found by the digest of a random cookie value, which is handed out
 * once, when the session is created. A cookie that comes back is checked for form, hashed and
 * looked up; its row is then deleted as expired, refreshed or returned as it is. Expiry counts
 * from last_seen, so use prolongs a session. end_all_sessions works on the caller's connection,
 * while the other functions that touch the table take one from the pool.
 */
#include "store/session_store.h"

#include <sodium.h>

#include <stdexcept>

#include "base/hex.h"
#include "store/db.h"

namespace murelin::db {

namespace {

constexpr std::size_t COOKIE_BYTES = 32;  // 256 bits

// Wall-clock time, because the stored values must still compare after a restart, which a steady
// clock does not promise.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fields kept short: they are shown on the customize page and come from the client.
std::string clipped(std::string_view text, std::size_t most) { return std::string(text.substr(0, most)); }

// 32 bytes make 64 hex digits; anything else is turned away before a hash or a connection is spent
// on it.
bool well_formed(std::string_view cookie_value) {
  return cookie_value.size() == COOKIE_BYTES * 2 && is_hex(cookie_value);
}

}  // namespace

// Hashes the hex text, not the bytes it encodes, so letter case counts. Without a salt, equal
// cookies give equal digests, which the lookup by digest needs.
std::string session_digest(std::string_view cookie_value) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(cookie_value.data()), cookie_value.size());
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string create_session(std::string_view user_agent, std::string_view address) {
  // Must come before randombytes_buf. A repeated call returns 1, so only a negative result is a
  // failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  std::uint8_t bytes[COOKIE_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  const std::string value = to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  sodium_memzero(bytes, sizeof bytes);
  const std::int64_t now = now_seconds();
  PooledConnection db = get_db();
  db->execute("INSERT INTO sessions (digest, user_agent, address, created, last_seen) VALUES (?, ?, ?, ?, ?)",
              session_digest(value), clipped(user_agent, 300), clipped(address, 64), now, now);
  return value;
}

std::optional<Session> find_session(std::string_view cookie_value, std::string_view address, bool* refreshed) {
  if (refreshed) *refreshed = false;
  if (!well_formed(cookie_value)) return std::nullopt;
  const std::string digest = session_digest(cookie_value);
  PooledConnection db = get_db();
  Session session;
  {
    // The block destroys this statement before the delete or update below runs on the same
    // connection.
    auto statement = db->prepare("SELECT id, user_agent, address, created, last_seen FROM sessions WHERE digest = ?");
    statement.bind(1, digest);
    if (!statement.step()) return std::nullopt;
    session.id = statement.column_int(0);
    session.user_agent = statement.column_text(1);
    session.address = statement.column_text(2);
    session.created = statement.column_int(3);
    session.last_seen = statement.column_int(4);
  }
  const std::int64_t now = now_seconds();
  // The border matches list_sessions: with a lifetime of 100 and now at 1000, a last_seen of 900
  // is expired and 901 is live.
  if (now - session.last_seen >= SESSION_LIFETIME.count()) {
    db->execute("DELETE FROM sessions WHERE id = ?", session.id);
    return std::nullopt;
  }
  // Limits writes to one per interval: if it were 60, a session last seen at 1000 is left alone at
  // 1059 and updated at 1060. A changed address is stored only then too.
  if (now - session.last_seen >= SESSION_TOUCH_INTERVAL.count()) {
    db->execute("UPDATE sessions SET last_seen = ?, address = ? WHERE id = ?", now, clipped(address, 64), session.id);
    session.last_seen = now;
    session.address = clipped(address, 64);
    if (refreshed) *refreshed = true;
  }
  return session;
}

void end_session(std::string_view cookie_value) {
  if (!well_formed(cookie_value)) return;
  PooledConnection db = get_db();
  db->execute("DELETE FROM sessions WHERE digest = ?", session_digest(cookie_value));
}

bool revoke_session(std::int64_t id) {
  PooledConnection db = get_db();
  db->execute("DELETE FROM sessions WHERE id = ?", id);
  return db->changes() > 0;
}

void end_all_sessions(Connection& db) { db.exec("DELETE FROM sessions"); }

std::vector<Session> list_sessions() {
  // Expired rows are left out here, not deleted; find_session deletes one when its cookie comes
  // back.
  const std::int64_t oldest = now_seconds() - SESSION_LIFETIME.count();
  PooledConnection db = get_db();
  std::vector<Session> out;
  auto statement = db->prepare(
      "SELECT id, user_agent, address, created, last_seen FROM sessions WHERE last_seen > ? ORDER BY last_seen DESC, id DESC");
  statement.bind(1, oldest);
  while (statement.step()) {
    out.push_back({statement.column_int(0), statement.column_text(1), statement.column_text(2), statement.column_int(3),
                   statement.column_int(4)});
  }
  return out;
}

}  // namespace murelin::db
