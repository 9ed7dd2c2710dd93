// The sign-in password of the network listener: kept only as libsodium's argon2id string
// (crypto_pwhash_str) in the setting password_hash, never in clear. Setting or changing it ends
// every signed-in session in the same transaction.
//
// Hashing and verifying cost 0.2 to 1 s of one core and 128 MiB by design: callers keep them
// off threads that others wait on, and bound how many run (web/network_gate.h does both).
// Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "store/sqlite.h"

namespace murelin::db {

// The shortest password accepted, in characters (code points).
constexpr std::size_t MIN_PASSWORD_CHARS = 10;

// The argon2id cost of each new hash: about 0.3 s on a current core.
constexpr unsigned long long PASSWORD_OPSLIMIT = 4;
constexpr std::size_t PASSWORD_MEMLIMIT = 128u * 1024 * 1024;

// The argon2id string of password. Throws std::runtime_error when libsodium fails (out of
// memory).
std::string hash_password(std::string_view password);
// The same with the cost given (tests store cheap hashes: a verification reads the cost from
// the string it checks).
std::string hash_password(std::string_view password, unsigned long long opslimit, std::size_t memlimit);
// True when password matches the argon2id string stored; false for a malformed string too.
bool verify_password_hash(const std::string& stored, std::string_view password);

// True when a password is set.
bool has_password();
// The stored argon2id string, or "" when none is set.
std::string password_hash();
// True when password matches the stored one (false when none is set).
bool check_password(std::string_view password);

// Stores the argon2id string of password and ends every session. Throws murelin::ValueError
// with a text for the user when the password is shorter than MIN_PASSWORD_CHARS characters or
// holds a line break (nothing is changed then).
void set_password(std::string_view password);

// The text of ValueError for a password that is too short.
std::string password_too_short_text();

}  // namespace murelin::db
