// The link check of one URL against the scripted server inside the test's own network: each of
// the five results, with what decides between them (redirects, canonical forms, the guard).
#include "store/link_check.h"

#include <gtest/gtest.h>

#include <string>

#include "support/page_server.h"
#include "support/test_network.h"

namespace murelin::db {
namespace {

using murelin::testing::Reply;

class LinkCheckEndToEnd : public murelin::testing::TestNetworkSuite<> {
 protected:
  static LinkCheck check(const std::string& url, std::chrono::milliseconds time_limit = FETCH_TIME_LIMIT) {
    LinkCheck result;
    network_->run([&] { result = check_link(url, system_resolve, time_limit); });
    return result;
  }
  static Reply redirect(const std::string& location, int status = 301) {
    return Reply{status, "text/html", "<title>moved</title>", {{"Location", location}}};
  }
};

TEST_F(LinkCheckEndToEnd, EachAnswerGetsItsResult) {
  murelin::testing::PageServer& server = network_->server();
  server.serve("/old-home", redirect("/page"));
  server.serve("/elsewhere", redirect("https://other.test/page", 308));
  // Redirects that end at the same canonical URL (a trailing slash, a tracking parameter, http
  // to https) are not a move.
  server.serve("/same", redirect("https://shop.test/same/?utm_source=feed"));
  server.serve("/same/", Reply{200, "text/html", "<title>same</title>", {}});
  server.serve("/removed", Reply{410, "text/html", "<title>Gone</title>", {}});
  server.serve("/broken", Reply{500, "text/html", "<title>Oops</title>", {}});
  server.serve("/to-missing", redirect("/missing", 302));

  struct Case {
    std::string url;
    LinkState state;
    std::string final_url, detail;
  } cases[] = {
      {"https://shop.test/page", LinkState::Ok, "", ""},
      {"https://shop.test/same", LinkState::Ok, "", ""},
      {"https://shop.test/old-home", LinkState::Moved, "https://shop.test/page", ""},
      {"https://shop.test/elsewhere", LinkState::Moved, "https://other.test/page", ""},
      {"https://shop.test/missing", LinkState::Gone, "", "HTTP error 404"},
      {"https://shop.test/to-missing", LinkState::Gone, "", "HTTP error 404"},
      {"https://shop.test/removed", LinkState::Gone, "", "HTTP error 410"},
      {"https://nowhere.test/page", LinkState::Gone, "", "Cannot resolve hostname: nowhere.test"},
      // Nothing listens on this port of the server's address: the connection is refused.
      {"https://shop.test:8443/page", LinkState::Gone, "", "Fetch failed: Couldn't connect to server"},
      {"https://shop.test/forbidden", LinkState::Blocked, "", "Site blocks automated access: 403"},
      {"https://shop.test/to-forbidden", LinkState::Blocked, "", "Site blocks automated access: 403"},
      {"https://shop.test/challenge", LinkState::Blocked, "", "Site blocks automated access: 200"},
      {"https://shop.test/to-challenge", LinkState::Blocked, "", "Site blocks automated access: 200"},
      {"https://shop.test/broken", LinkState::Failed, "", "HTTP error 500"},
      {"https://shop.test/ping", LinkState::Failed, "", "Too many redirects"},
      {"https://private.test/page", LinkState::Failed, "", "URL resolves to blocked address: 10.1.2.3"},
      {"https://shop.test/to-private", LinkState::Failed, "", "URL resolves to blocked address: 10.1.2.3"},
  };
  for (const Case& c : cases) {
    const LinkCheck result = check(c.url);
    EXPECT_EQ(link_state_name(result.state), link_state_name(c.state)) << c.url << ": " << result.detail;
    EXPECT_EQ(result.final_url, c.final_url) << c.url;
    EXPECT_EQ(result.detail, c.detail) << c.url;
  }
  // The guard refuses before any request: nothing reached the private address.
  for (const std::string& line : network_->requests()) EXPECT_EQ(line.find("10.1.2.3"), std::string::npos) << line;
}

// What the runner reads to tell a machine that is offline from a dead site: whether anything
// answered at all.
TEST_F(LinkCheckEndToEnd, ReachTellsSilenceFromAnAnswer) {
  struct Case {
    std::string url;
    LinkReach reach;
  } cases[] = {
      {"https://shop.test/page", LinkReach::Answered},
      {"https://shop.test/missing", LinkReach::Answered},
      {"https://shop.test:8443/page", LinkReach::Answered},  // refused: a host answered
      {"https://nowhere.test/page", LinkReach::Silent},      // the name does not resolve
      // An address no route inside the test's network leads to: no connection is ever made.
      {"https://198.51.100.7/page", LinkReach::Silent},
      {"https://private.test/page", LinkReach::NotSent},
  };
  for (const Case& c : cases) {
    const LinkCheck result = check(c.url, std::chrono::milliseconds(5000));
    EXPECT_EQ(static_cast<int>(result.reach), static_cast<int>(c.reach)) << c.url << ": " << result.detail;
  }
}

TEST_F(LinkCheckEndToEnd, ASlowSiteFailsAtTheTimeLimit) {
  const LinkCheck result = check("https://shop.test/trickle-body", std::chrono::milliseconds(1500));
  EXPECT_EQ(result.state, LinkState::Failed);
  EXPECT_EQ(result.detail, "Fetch failed: Timeout was reached");
}

TEST(LinkStateNames, RoundTrip) {
  for (LinkState state : {LinkState::Ok, LinkState::Moved, LinkState::Gone, LinkState::Blocked, LinkState::Failed}) {
    EXPECT_EQ(link_state_from_name(link_state_name(state)), state);
  }
  EXPECT_EQ(link_state_from_name("Gone"), std::nullopt);
  EXPECT_EQ(link_state_from_name(""), std::nullopt);
}

}  // namespace
}  // namespace murelin::db
