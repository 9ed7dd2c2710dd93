// The network listener's gate on plain data: the next-path rule, the Host rule, the guessing
// limits with a clock of the test's own, and which requests pass to the dispatcher.
#include "web/network_gate.h"

#include "base/errors.h"
#include "store/db.h"
#include "store/password.h"
#include "store/session_store.h"
#include "support/temp_home.h"
#include "web/listen_address.h"
#include "web/sign_in_limits.h"

namespace murelin::gateway {
namespace {

using namespace std::chrono_literals;

TEST(NetworkGateTest, NextIsALocalPathOnly) {
  // Whatever could lead off this site becomes "/": a double slash, a backslash anywhere, a control
  // character, a scheme, or a missing leading slash. An escaped slash, %2F, is kept as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/pages?p=2", "/pages?p=2"}, {"/", "/"},           {"", "/"},
      {"//evil.example/", "/"},     {"/\\evil.example", "/"}, {"https://evil.example/", "/"},
      {"http:/x", "/"},             {"javascript:alert(1)", "/"}, {"/\t/evil.example", "/"},
      {"/a\\b", "/"},               {"evil.example", "/"},  {"/tags/a%2Fb", "/tags/a%2Fb"},
  };
  for (const auto& [next, expected] : cases) EXPECT_EQ(local_path_or_root(next), expected) << next;
}

TEST(NetworkGateTest, HostMustNameTheListener) {
  // The three callbacks are null because host_allowed needs just the list of names. Names match in
  // any letter case and with a trailing dot, and an IPv6 address matches in another spelling, so
  // FE80:0::1 equals fe80::1.
  NetworkGate gate({nullptr, nullptr, nullptr, {"198.18.29.1", "Desk.Example", "fe80::1", "murelin.local"}});
  for (const char* host : {"198.18.29.1", "198.18.29.1:8443", "desk.example", "DESK.EXAMPLE:8443", "desk.example.",
                           "[fe80::1]:8443", "[FE80:0::1]", "murelin.local"}) {
    EXPECT_TRUE(gate.host_allowed(host)) << host;
  }
  // Loopback names are refused as well, since they are not in the list.
  for (const char* host : {"", "localhost", "127.0.0.1", "evil.example", "desk.example.evil", "198.18.29.1:x",
                           "[fe80::1", "198.18.29.1:8443:1", "desk.example@evil"}) {
    EXPECT_FALSE(gate.host_allowed(host)) << host;
  }
}

TEST(NetworkGateTest, ListenAddressForms) {
  // An IPv6 host is written in brackets and returned without them.
  const std::vector<std::tuple<std::string, std::string, int>> good = {
      {"0.0.0.0:8443", "0.0.0.0", 8443}, {"[::]:443", "::", 443}, {"desk.local:9000", "desk.local", 9000}};
  for (const auto& [text, host, port] : good) {
    const auto parsed = parse_listen_address(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->host, host);
    EXPECT_EQ(parsed->port, port);
  }
  // Ports run from 1 to 65535, and brackets are for IPv6 alone. "::1:8443" is refused because the
  // port cannot be told from the address.
  for (const char* bad : {"", "8443", "0.0.0.0", "0.0.0.0:0", "0.0.0.0:65536", "::1:8443", "[::1]", "[1.2.3.4]:80",
                          "a b:80", ":80", "host:-1"}) {
    EXPECT_FALSE(parse_listen_address(bad)) << bad;
  }
}

TEST(SignInLimitsTest, FiveFreeFailuresThenDoublingWaitsUpToFifteenMinutes) {
  SignInLimits limits;
  // All times are computed from this point and passed in, so the test never sleeps.
  const auto start = SignInLimits::Clock::time_point{} + 1h;
  std::chrono::milliseconds wait{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(limits.may_try("a", start, &wait));
    limits.failed("a", start);
  }
  EXPECT_TRUE(limits.may_try("a", start, &wait));
  limits.failed("a", start);  // the fifth
  EXPECT_FALSE(limits.may_try("a", start, &wait));
  // The fifth failure starts the first wait, of one second.
  EXPECT_EQ(wait, 1000ms);
  EXPECT_TRUE(limits.may_try("b", start, &wait)) << "another address is not held";
  EXPECT_TRUE(limits.may_try("a", start + 1s, &wait));
  limits.failed("a", start + 1s);  // the sixth: 2 s
  EXPECT_FALSE(limits.may_try("a", start + 2s, &wait));
  // The sixth failure came at 1 s and holds until 3 s, so at 2 s one second is left. The value
  // reported is the time remaining, not the whole wait.
  EXPECT_EQ(wait, 1000ms);
  // Thirty more doublings would go far beyond the cap, so the wait must stop at LONGEST_WAIT and
  // not overflow.
  for (int i = 0; i < 30; ++i) limits.failed("a", start + 2s);
  EXPECT_FALSE(limits.may_try("a", start + 2s, &wait));
  EXPECT_EQ(wait, std::chrono::milliseconds(SignInLimits::LONGEST_WAIT));
  // A success clears the address's failures, and it may try again at the same moment.
  limits.succeeded("a");
  EXPECT_TRUE(limits.may_try("a", start + 2s, &wait));
}

TEST(SignInLimitsTest, GlobalBucketBoundsVerificationsFromEveryAddress) {
  SignInLimits limits;
  const auto start = SignInLimits::Clock::time_point{} + 1h;
  // The bucket starts full with BURST verifications, and no address is passed because the bound is
  // shared by all.
  for (int i = 0; i < SignInLimits::BURST; ++i) EXPECT_TRUE(limits.take_verification(start)) << i;
  EXPECT_FALSE(limits.take_verification(start));
  EXPECT_FALSE(limits.take_verification(start + SignInLimits::REFILL / 2));
  // One REFILL period gives back one verification. This call spends it, so the next, a millisecond
  // later, is refused.
  EXPECT_TRUE(limits.take_verification(start + SignInLimits::REFILL + 1ms));
  EXPECT_FALSE(limits.take_verification(start + SignInLimits::REFILL + 2ms));
}

class GateDecisionTest : public murelin::testing::DatabaseTest {
 protected:
  // Handles request through a gate whose dispatcher answers 200 "dispatched"; returns the
  // answer given synchronously.
  Response handle(Request request, std::optional<BearerGrant> grant = std::nullopt) {
    NetworkGate gate({[](const Request&) {
                        Response response;
                        response.body = "dispatched";
                        return response;
                      },
                      [grant](std::string_view token) { return token == "good" ? grant : std::nullopt; },
                      [](std::string_view) { return false; },
                      {"host"}});
    request.from_network = true;
    request.client_address = "198.18.29.2";
    Response answer;
    // Status 0 marks that no answer has come. The first callback below drops the work it is given,
    // so an answer has to arrive during handle() to be seen.
    answer.status = 0;
    gate.handle(request, [](std::function<void()>) {}, [&](Response response, NetworkGate::ExtraHeaders) {
      answer = std::move(response);
    });
    return answer;
  }
};

TEST_F(GateDecisionTest, SessionOrTokenOpensTheRoutes) {
  Request plain;
  plain.path = "/pages";
  // Without a session or token, a page request is redirected.
  EXPECT_EQ(handle(plain).status, 303);

  Request with_session = plain;
  with_session.cookies.set(SESSION_COOKIE, db::create_session("test agent", "198.18.29.2"));
  EXPECT_EQ(handle(with_session).body, "dispatched");

  Request bearer = plain;
  bearer.authorization = "Bearer good";
  EXPECT_EQ(handle(bearer, BearerGrant{false}).body, "dispatched");
  // A bearer token that is not recognised gets 401, not the redirect.
  EXPECT_EQ(handle(bearer, std::nullopt).status, 401);
  Request read_only_write = bearer;
  read_only_write.method = "POST";
  read_only_write.path = "/add";
  // This grant allows reading only: the POST is refused with 403, while the same token still
  // passes on the request below.
  EXPECT_EQ(handle(read_only_write, BearerGrant{true}).status, 403);
  Request read_only_read = bearer;
  EXPECT_EQ(handle(read_only_read, BearerGrant{true}).body, "dispatched");

  Request json = plain;
  json.path = "/api/search";
  // Paths under /api/ answer 401, where a page would redirect.
  EXPECT_EQ(handle(json).status, 401);
  Request manifest = plain;
  manifest.path = "/manifest.webmanifest";
  // The manifest is open without signing in, but not for a POST, as the last check shows.
  EXPECT_EQ(handle(manifest).body, "dispatched");
  Request post_manifest = manifest;
  post_manifest.method = "POST";
  EXPECT_EQ(handle(post_manifest).status, 303);
}

TEST_F(GateDecisionTest, SessionsKeepOnlyADigestAndEndWithThePassword) {
  const std::string value = db::create_session("agent", "198.18.29.2");
  EXPECT_EQ(value.size(), 64u);
  EXPECT_TRUE(db::find_session(value, "198.18.29.2"));
  EXPECT_FALSE(db::find_session(std::string(64, '0'), "x"));
  // One character short of the real value.
  EXPECT_FALSE(db::find_session(value.substr(1), "x"));
  {
    db::PooledConnection db = db::get_db();
    // The value itself is not what the table stores, so reading the table does not give a usable
    // cookie.
    EXPECT_EQ(db->query_int("SELECT count(*) FROM sessions WHERE digest = ?", value).value_or(0), 0);
    // An old one has ended.
    db->execute("UPDATE sessions SET last_seen = last_seen - ?", db::SESSION_LIFETIME.count());
  }
  EXPECT_FALSE(db::find_session(value, "x"));
  EXPECT_TRUE(db::list_sessions().empty());

  const std::string kept = db::create_session("agent", "a");
  // The refusal has to come before any session is ended, otherwise a mistyped change would sign
  // everyone out.
  EXPECT_THROW(db::set_password("short"), ValueError);
  EXPECT_TRUE(db::find_session(kept, "a")) << "a refused password ends nothing";
  db::set_password("a much longer password");
  EXPECT_FALSE(db::find_session(kept, "a"));
  EXPECT_TRUE(db::check_password("a much longer password"));
  // The candidate lacks the final letter, so a match on a prefix would show here.
  EXPECT_FALSE(db::verify_password_hash(db::hash_password("a much longer password", 1, 8192), "a much longer passwor"));
}

}  // namespace
}  // namespace murelin::gateway
