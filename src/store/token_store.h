// API tokens: the keys that scripts and the browser extension present as
// "Authorization: Bearer TOKEN" to use the JSON API.
//
// A token is 256 random bits from libsodium, written as text and shown to the user once, when it
// is made. Only its SHA-256 digest is stored (api_tokens table), so a copy of the database
// cannot be used to call the API; a presented token is looked up by its digest and the digests
// compared in constant time. Each token has a name, may be read-only (search and read only),
// records when it was made and last used, and can be revoked (the row stays, marked, and is
// never valid again). No token text is ever logged.
//
// Every function borrows a pooled connection for the call and commits its own writes. Failures
// of the database (SqliteError) go to the caller. Callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/bearer_token.h"

namespace murelin::db {

struct ApiToken {
  std::int64_t id;
  std::string name;
  bool read_only;
  std::string created_at;    // local time, %Y-%m-%dT%H:%M:%S
  std::string last_used_at;  // likewise; empty until first used
};

// A token just made: its record and the token text, which exists nowhere else afterwards.
struct NewApiToken {
  ApiToken token;
  std::string secret;
};

// Longest token name kept (longer names are refused).
inline constexpr std::size_t MAX_TOKEN_NAME_CHARS = 100;

// Makes and stores a new token named name (trimmed). Names are unique among the live tokens, so
// that the list tells them apart when one is to be revoked. Throws ValueError when the name is
// empty, longer than MAX_TOKEN_NAME_CHARS characters or a live token's name already,
// std::runtime_error when libsodium cannot start.
NewApiToken create_api_token(const std::string& name, bool read_only);

// The live token the client presented (the text after "Bearer "), or nullopt when no token
// that is not revoked has that text; updates its last use.
std::optional<ApiToken> find_api_token(std::string_view presented);

// The tokens that are not revoked, newest first.
std::vector<ApiToken> list_api_tokens();

// Revokes the token with this id. True when a live token was revoked; false when there is no
// such token or it was revoked before.
bool revoke_api_token(std::int64_t id);

}  // namespace murelin::db
