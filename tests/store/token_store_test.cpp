/*
 * Tests how a bearer token is read from a header value, then how API tokens are created, found,
 * listed and revoked in a database. The database tests assert exact list sizes, so each relies on
 * starting with no tokens. Most of them pass the secret or id returned by creation to the later
 * calls.
 */
#include "store/token_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base/data_dirs.h"
#include "base/errors.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::db {
namespace {

using murelin::testing::DatabaseTest;

// Two kinds of failure are kept apart: a Bearer scheme with nothing after it gives an empty token,
// while another scheme, or no blank after the word, gives no token at all.
TEST(BearerToken, ReadsTheBearerSchemeOnly) {
  struct {
    std::string value;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER \t abc \t", "abc"},
      {"  Bearer abc", "abc"},
      {"Bearer", ""},
      {"Bearer   ", ""},
      {"Bearer a b", "a b"},  // malformed: no stored token matches it
      {"Bearerabc", std::nullopt},
      {"Basic dXNlcjpwYXNz", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"Bear abc", std::nullopt},
  };
  for (const auto& c : cases) {
    // The view is copied into a std::string below so that both sides of the comparison have the
    // same type.
    const std::optional<std::string_view> token = bearer_token(c.value);
    EXPECT_EQ(token ? std::optional<std::string>(*token) : std::nullopt, c.token) << "[" << c.value << "]";
  }
}

TEST_F(DatabaseTest, TokensAreFoundByTheirTextAndStoredOnlyAsDigests) {
  const NewApiToken writer = create_api_token("  laptop extension ", false);
  const NewApiToken reader = create_api_token("phone", true);
  EXPECT_EQ(writer.token.name, "laptop extension");
  EXPECT_EQ(writer.secret.rfind("murelin_", 0), 0u);
  EXPECT_EQ(writer.secret.size(), 8u + 64u);  // 256 bits as hex after the prefix
  EXPECT_NE(writer.secret, reader.secret);
  // Finding a token counts as using it: the time is empty after creation and already set in what
  // the first lookup returns.
  EXPECT_TRUE(writer.token.last_used_at.empty());

  const std::optional<ApiToken> found = find_api_token(writer.secret);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, writer.token.id);
  EXPECT_FALSE(found->read_only);
  EXPECT_FALSE(found->last_used_at.empty());
  ASSERT_TRUE(find_api_token(reader.secret));
  EXPECT_TRUE(find_api_token(reader.secret)->read_only);

  // Near misses: nothing, one character too many, the first character missing, and the prefix
  // alone.
  for (const std::string& wrong : {std::string(), writer.secret + "x", writer.secret.substr(1), std::string("murelin_")}) {
    EXPECT_FALSE(find_api_token(wrong)) << wrong;
  }

  // Last use shows in the list, newest token first.
  const std::vector<ApiToken> listed = list_api_tokens();
  // The writer's secret was found just once, so the time in the list must equal the one that
  // lookup returned.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "phone");
  EXPECT_EQ(listed[1].last_used_at, found->last_used_at);

  // Neither the token text nor its hex is anywhere in the database file.
  clear_pool();
  // A missing -wal file reads as an empty string, so the searches below hold whether or not one is
  // left.
  std::ifstream file(database_path(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::ifstream wal(database_path().string() + "-wal", std::ios::binary);
  const std::string wal_bytes((std::istreambuf_iterator<char>(wal)), std::istreambuf_iterator<char>());
  // The prefix is cut off, so the hex digits would be found even if they were stored without it.
  for (const std::string& secret : {writer.secret, reader.secret}) {
    EXPECT_EQ(bytes.find(secret.substr(8)), std::string::npos);
    EXPECT_EQ(wal_bytes.find(secret.substr(8)), std::string::npos);
  }
}

TEST_F(DatabaseTest, RevokedTokensAreNeverValidAgain) {
  const NewApiToken made = create_api_token("script", false);
  const NewApiToken kept = create_api_token("other", false);
  EXPECT_TRUE(revoke_api_token(made.token.id));
  // Revoking reports whether a live token was revoked, so a second try and an unknown id both give
  // false.
  EXPECT_FALSE(revoke_api_token(made.token.id));
  EXPECT_FALSE(revoke_api_token(12345));
  EXPECT_FALSE(find_api_token(made.secret));
  EXPECT_TRUE(find_api_token(kept.secret));
  ASSERT_EQ(list_api_tokens().size(), 1u);
  EXPECT_EQ(list_api_tokens()[0].name, "other");
}

TEST_F(DatabaseTest, TokenNamesMustBeGivenAndShort) {
  EXPECT_THROW(create_api_token(" \t", false), ValueError);
  // One character over the limit is refused and exactly the limit is accepted. The final count of
  // one shows that the refused names left no token behind.
  EXPECT_THROW(create_api_token(std::string(MAX_TOKEN_NAME_CHARS + 1, 'n'), false), ValueError);
  EXPECT_NO_THROW(create_api_token(std::string(MAX_TOKEN_NAME_CHARS, 'n'), false));
  EXPECT_EQ(list_api_tokens().size(), 1u);
}

// Two live tokens never share a name (so the list tells them apart); a revoked one frees its name.
TEST_F(DatabaseTest, TokenNamesAreUniqueAmongLiveTokens) {
  const NewApiToken first = create_api_token("laptop", false);
  try {
    // The clash is found after the blanks are trimmed, and a different read-only flag does not
    // avoid it.
    create_api_token(" laptop ", true);
    ADD_FAILURE() << "a second live token named laptop was made";
  } catch (const ValueError& refused) {
    EXPECT_EQ(std::string(refused.what()),
              "A token named \"laptop\" exists already: give this one another name, or revoke that one first.");
  }
  // Names differing only in case are distinct. Once the first token is revoked, the list holds
  // Laptop and the new laptop, again two.
  EXPECT_NO_THROW(create_api_token("Laptop", false));
  EXPECT_EQ(list_api_tokens().size(), 2u);
  ASSERT_TRUE(revoke_api_token(first.token.id));
  EXPECT_NO_THROW(create_api_token("laptop", true));
  EXPECT_EQ(list_api_tokens().size(), 2u);
}

}  // namespace
}  // namespace murelin::db
