/*
 * Turns a password into a salted hash string, stores it as a setting and checks attempts against
 * it. Setting validates, hashes, then writes under one transaction; checking fetches the string
 * and has libsodium recompute the hash. Both paths initialise libsodium first.
 */
#include "store/password.h"

#include <sodium.h>

#include <stdexcept>

#include "base/errors.h"
#include "store/db.h"
#include "store/session_store.h"
#include "store/settings.h"

namespace murelin::db {

namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even with concurrent first calls; it returns 1 when already
  // initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) counts as one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::string password_too_short_text() {
  return "The password must be at least " + std::to_string(MIN_PASSWORD_CHARS) + " characters long.";
}

std::string hash_password(std::string_view password) {
  return hash_password(password, PASSWORD_OPSLIMIT, PASSWORD_MEMLIMIT);
}

std::string hash_password(std::string_view password, unsigned long long opslimit, std::size_t memlimit) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), opslimit, memlimit) != 0) {
    throw std::runtime_error("password hashing failed (out of memory)");
  }
  return std::string(out);
}

bool verify_password_hash(const std::string& stored, std::string_view password) {
  ensure_sodium();
  // crypto_pwhash_STRBYTES includes the terminating zero, so a valid string is shorter. The empty
  // case makes check_password fail when no password is set.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
}

bool has_password() { return !password_hash().empty(); }

std::string password_hash() { return settings::get(settings::PASSWORD_HASH); }

bool check_password(std::string_view password) { return verify_password_hash(password_hash(), password); }

void set_password(std::string_view password) {
  if (code_points(password) < MIN_PASSWORD_CHARS) throw ValueError(password_too_short_text());
  if (password.find_first_of("\r\n") != std::string_view::npos) throw ValueError("The password must be one line.");
  // Hashed before borrowing a connection, so the slow work holds neither it nor the write lock.
  const std::string stored = hash_password(password);
  PooledConnection db = get_db();
  Transaction transaction(*db, /*immediate=*/true);
  db->execute("INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
              settings::PASSWORD_HASH.name, stored);
  // Takes the same connection so that its changes join this transaction.
  end_all_sessions(*db);
  transaction.commit();
}

}  // namespace murelin::db
