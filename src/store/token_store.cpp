/*
 * Creates, finds, lists and revokes API tokens. Creation hashes the new text and stores the
 * digest; a lookup hashes the presented text the same way and searches for that digest. A row
 * counts as live until revoke_api_token writes a time into revoked_at, and the queries for
 * finding, listing and name checks all filter on that column.
 */
#include "store/token_store.h"

#include <sodium.h>

#include <array>
#include <span>
#include <stdexcept>

#include "base/errors.h"
#include "base/hex.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/db.h"
#include "store/time_text.h"

namespace murelin::db {

namespace {

// Marks the text as a Murelin token, for the user and for secret scanners.
constexpr std::string_view TOKEN_PREFIX = "murelin_";
constexpr std::size_t TOKEN_BYTES = 32;

using Digest = std::array<unsigned char, crypto_hash_sha256_BYTES>;

// sodium_init returns 1 when the library is already running, so repeated calls do no harm; only a
// negative result is a failure.
void start_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be started");
}

// The hash covers the prefix too, so a client must present the text exactly as it was shown.
Digest digest_of(std::string_view text) {
  Digest digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return digest;
}

// Reads the columns by name, so each select that feeds it must return all five.
ApiToken read_token(const Statement& stmt) {
  return ApiToken{stmt.column_int("id"), stmt.column_text("name"), stmt.column_int("read_only") != 0,
                  stmt.column_text("created_at"), stmt.column_text("last_used_at")};
}

}  // namespace

NewApiToken create_api_token(const std::string& name_text, bool read_only) {
  const std::string name(strip_space(name_text));
  if (name.empty()) throw ValueError("A token needs a name.");
  if (count_code_points(name) > MAX_TOKEN_NAME_CHARS) {
    throw ValueError("A token name has at most " + std::to_string(MAX_TOKEN_NAME_CHARS) + " characters.");
  }
  start_sodium();
  std::array<std::uint8_t, TOKEN_BYTES> random;
  randombytes_buf(random.data(), random.size());
  // The prefix has 8 characters and the 32 bytes give 64 hex digits, 72 in all.
  const std::string secret = std::string(TOKEN_PREFIX) + to_hex(std::span<const std::uint8_t>(random.data(), random.size()));
  sodium_memzero(random.data(), random.size());
  const Digest digest = digest_of(secret);

  PooledConnection db = get_db();
  const std::string now = local_timestamp();
  // One statement, so that two requests naming the same token at once cannot both succeed.
  auto stmt = db->prepare(
      "INSERT INTO api_tokens (name, digest, read_only, created_at) SELECT ?1, ?2, ?3, ?4 "
      "WHERE NOT EXISTS (SELECT 1 FROM api_tokens WHERE name = ?1 AND revoked_at = '')");
  // ?1 stands twice in the statement, for the inserted name and for the check, but is bound once.
  stmt.bind(1, name).bind_blob(2, digest.data(), digest.size()).bind(3, read_only).bind(4, now);
  stmt.run();
  // No row was inserted, so the NOT EXISTS met a live token of this name. Read the count before
  // running anything else on this connection.
  if (db->changes() == 0) {
    throw ValueError("A token named \"" + name + "\" exists already: give this one another name, or revoke that one first.");
  }
  return NewApiToken{ApiToken{db->last_insert_rowid(), name, read_only, now, ""}, secret};
}

std::optional<ApiToken> find_api_token(std::string_view presented) {
  if (presented.empty()) return std::nullopt;
  const Digest digest = digest_of(presented);
  PooledConnection db = get_db();
  // Declared outside the block so that the result outlives the select, which is gone before the
  // UPDATE runs on the same connection.
  std::optional<ApiToken> found;
  {
    auto stmt = db->prepare(
        "SELECT id, name, read_only, created_at, last_used_at, digest FROM api_tokens "
        "WHERE digest = ? AND revoked_at = ''");
    stmt.bind_blob(1, digest.data(), digest.size());
    if (!stmt.step()) return std::nullopt;
    // The index found the row by digest; the digests are compared once more in constant time,
    // so that no answer depends on how much of them agreed.
    const std::vector<std::uint8_t> stored = stmt.column_blob(5);
    // The size is tested first because sodium_memcmp reads digest.size() bytes from both sides.
    if (stored.size() != digest.size() || sodium_memcmp(stored.data(), digest.data(), digest.size()) != 0) {
      return std::nullopt;
    }
    found = read_token(stmt);
  }
  // The caller gets the time of this use, the same text the row receives, not that of the use
  // before.
  found->last_used_at = local_timestamp();
  db->execute("UPDATE api_tokens SET last_used_at = ? WHERE id = ?", found->last_used_at, found->id);
  return found;
}

std::vector<ApiToken> list_api_tokens() {
  PooledConnection db = get_db();
  auto stmt = db->prepare(
      "SELECT id, name, read_only, created_at, last_used_at FROM api_tokens WHERE revoked_at = '' ORDER BY id DESC");
  std::vector<ApiToken> tokens;
  while (stmt.step()) tokens.push_back(read_token(stmt));
  return tokens;
}

bool revoke_api_token(std::int64_t id) {
  PooledConnection db = get_db();
  // The test on revoked_at keeps the first revocation time: a second call changes no row and
  // returns false.
  db->execute("UPDATE api_tokens SET revoked_at = ? WHERE id = ? AND revoked_at = ''", local_timestamp(), id);
  return db->changes() > 0;
}

}  // namespace murelin::db
