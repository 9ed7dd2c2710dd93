// End-to-end fetching against the scripted server inside a network namespace of the test, and
// the address guard with injected resolvers.
#include "store/fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdlib>
#include <regex>

#include "base/errors.h"
#include "store/http_client.h"
#include "support/test_network.h"

namespace murelin::db {
namespace {

using murelin::testing::TestNetwork;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Makes a resolver that gives the same addresses for every name and port, so the guard can be
// tested without a real lookup. The list is captured by value because the resolver outlives this
// call.
Resolver fixed(std::vector<std::string> addresses) {
  return [addresses](const std::string&, int) { return addresses; };
}

TEST(AddressGuard, BlockedNetworksAndMappedAddresses) {
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
                         "169.254.169.254", "0.0.0.0", "::1", "fc00::1", "fdff::1", "fe80::1", "febf::1",
                         "::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:169.254.169.254"}) {
    EXPECT_TRUE(blocked_network(ip).has_value()) << ip;
  }
  for (const char* ip : {"198.18.0.10", "172.32.0.1", "11.0.0.1", "1.1.1.1", "2001:db8::1", "fec0::1", "::2",
                         "::ffff:198.18.0.10", "::127.0.0.1"}) {
    EXPECT_FALSE(blocked_network(ip).has_value()) << ip;
  }
}

TEST(AddressGuard, ChecksEveryResolvedAddressInOrderWithExactMessages) {
  auto message = [](const std::string& url, const Resolver& resolver) -> std::string {
    try {
      check_url_target(url, resolver);
    } catch (const ValueError& failure) {
      return failure.what();
    }
    return "allowed";
  };
  EXPECT_EQ(message("https://a.test/", fixed({"198.18.0.10", "10.0.0.7", "127.0.0.1"})),
            "URL resolves to blocked address: 10.0.0.7");
  // An empty answer counts as a failed lookup, and the message shows the host in lower case.
  EXPECT_EQ(message("https://A.Test/", fixed({})), "Cannot resolve hostname: a.test");
  EXPECT_EQ(message("reticulum:0123456789abcdef0123456789abcdef", fixed({"198.18.0.10"})),
            "No hostname in URL: reticulum:0123456789abcdef0123456789abcdef");
  // The resolver returns nothing here, yet the message is about the port, so the port is checked
  // before the lookup's result is judged.
  EXPECT_EQ(message("https://a.test:99999/", fixed({})), "Port out of range 0-65535");
  EXPECT_EQ(message("https://a.test/", fixed({"198.18.0.10", "2001:db8::1"})), "allowed");

  int seen_port = 0;
  Resolver record = [&](const std::string&, int port) {
    seen_port = port;
    return std::vector<std::string>{"198.18.0.10"};
  };
  // The port handed to the resolver is the one in the URL, or a default. Port 0 counts as not
  // given, so https with :0 gives 443, and ftp gets 80 just as http does.
  const std::pair<const char*, int> ports[] = {
      {"https://a.test/", 443}, {"http://a.test/", 80}, {"https://a.test:0/", 443}, {"ftp://a.test/", 80},
      {"http://a.test:8080/", 8080}};
  for (const auto& [url, port] : ports) {
    check_url_target(url, record);
    EXPECT_EQ(seen_port, port) << url;
  }
}

// A name lookup that hangs ends the fetch at its time limit: the fetch returns while the lookup
// is still blocked (it is released afterwards), so nothing is ever sent.
TEST(FetchDeadline, NameLookupCountsInsideTheTimeLimit) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false, finished = false;
  };
  // The lookup is still blocked on this lock when fetch_page returns, so the test and the resolver
  // own the gate together.
  auto gate = std::make_shared<Gate>();
  const Resolver hanging = [gate](const std::string&, int) {
    std::unique_lock<std::mutex> lock(gate->mutex);
    // The five second cap keeps the test from hanging. If the fetch did wait for the lookup, the
    // wait would run out, finished would become true, and the check after the fetch would fail.
    gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->released; });
    gate->finished = true;
    gate->changed.notify_all();
    return std::vector<std::string>{"198.18.0.1"};
  };
  try {
    // 200 milliseconds against a lookup of up to five seconds leaves a wide margin, so a slow
    // machine does not blur the result.
    fetch_page("https://slow-dns.test/", hanging, std::chrono::milliseconds(200));
    ADD_FAILURE() << "fetched";
  } catch (const std::runtime_error& error) {
    // This is curl's own text for a timeout, so running out of time in the lookup reads the same
    // as running out in the transfer.
    EXPECT_STREQ(error.what(), "Fetch failed: Timeout was reached");
  }
  std::unique_lock<std::mutex> lock(gate->mutex);
  EXPECT_FALSE(gate->finished) << "the fetch waited for the whole lookup";
  gate->released = true;
  gate->changed.notify_all();
  // Waiting gives up the lock so that the lookup can go on, and lets it finish before the test
  // ends.
  gate->changed.wait_for(lock, std::chrono::seconds(5), [&] { return gate->finished; });
}

// The scripted server and the namespace are shared by the tests of a process.
class FetchEndToEnd : public murelin::testing::TestNetworkSuite<> {
 protected:
  // Runs the fetch inside the test's network and hands the page out through the captured variable.
  // An exception from fetch_page has to leave run() with its type intact, because failure() and
  // the tests for blocked sites tell failures apart by type.
  static PageContent fetch(const std::string& url, const Resolver& resolver = system_resolve) {
    PageContent page;
    network_->run([&] { page = fetch_page(url, resolver); });
    return page;
  }

  // The failure's text and whether it was of the value-error kind, or "fetched".
  static std::pair<std::string, bool> failure(const std::string& url) {
    try {
      fetch(url);
    } catch (const ValueError& error) {
      return {error.what(), true};
    } catch (const std::exception& error) {
      // BlockedSiteError ends up here too, so a blocked site gives false just like a network
      // failure. Tests that care about that type catch it themselves.
      return {error.what(), false};
    }
    return {"fetched", false};
  }
};

TEST_F(FetchEndToEnd, ExtractsPagesOverHttpsAndHttp) {
  PageContent page = fetch("https://shop.test/page");
  // "Page A" in the body and "PageA" as a link label come from the same markup: body pieces are
  // joined with a space, label pieces with nothing.
  EXPECT_EQ(page.title, "The Shop");
  EXPECT_EQ(page.body, "The Shop Welcome to the shop. Page A again away manual find itself");
  EXPECT_EQ(page.description, "A shop for solar punks and mesh networkers alike");
  EXPECT_THAT(page.links, ElementsAre(Link{"https://shop.test/about", "About us"}, Link{"https://shop.test/a", "PageA"}));
  // Each log entry is the address connected to, the port and the path. Comparing the whole list
  // also shows that the page was asked for once and nothing else was loaded.
  EXPECT_EQ(network_->requests(), std::vector<std::string>{"198.18.0.10 443 /page"});

  // Links take the scheme of the page they are on, so the same page fetched over http gives http
  // links.
  EXPECT_EQ(fetch("http://shop.test/page").links.front().href, "http://shop.test/about");
  EXPECT_EQ(fetch("https://shop.test/gzip").body, "Packed compressed text");
  EXPECT_EQ(fetch("https://shop.test/latin1").title, "Caf\xC3\xA9");
}

TEST_F(FetchEndToEnd, RefusedTargetsFailBeforeAnyConnection) {
  // The second column holds regular expressions, hence the escaped dots. localhost may resolve to
  // its IPv4 or its IPv6 address first, so both are accepted.
  const std::pair<const char*, const char*> refused[] = {
      {"https://localhost/", "URL resolves to blocked address: (127\\.0\\.0\\.1|::1)"},
      {"http://10.1.2.3/", "URL resolves to blocked address: 10\\.1\\.2\\.3"},
      {"https://private.test/", "URL resolves to blocked address: 10\\.1\\.2\\.3"},
      {"http://[::1]/", "URL resolves to blocked address: ::1"},
      {"https://mapped.test/", "URL resolves to blocked address: ::ffff:127\\.0\\.0\\.1"},
      {"http://[::ffff:127.0.0.1]/", "URL resolves to blocked address: ::ffff:127\\.0\\.0\\.1"},
      {"reticulum:0123456789abcdef0123456789abcdef", "No hostname in URL: reticulum:0123456789abcdef0123456789abcdef"},
      {"https://Nowhere.TEST/", "Cannot resolve hostname: nowhere\\.test"},
  };
  for (const auto& [url, pattern] : refused) {
    auto [text, value_error] = failure(url);
    // regex_match needs the whole text to match, so extra words before or after the message would
    // fail the test.
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << url << " gave: " << text;
    EXPECT_TRUE(value_error) << url;
  }
  EXPECT_THAT(network_->requests(), ::testing::IsEmpty());
}

TEST_F(FetchEndToEnd, RedirectToPrivateAddressIsRefusedWithoutRequestThere) {
  EXPECT_EQ(failure("https://shop.test/to-private"), std::make_pair(std::string("URL resolves to blocked address: 10.1.2.3"), true));
  EXPECT_EQ(failure("https://shop.test/to-loopback"), std::make_pair(std::string("URL resolves to blocked address: 127.0.0.1"), true));
  // Just the two redirecting pages were requested. The target of a redirect goes through the same
  // address check as a typed URL, before any connection to it.
  EXPECT_EQ(network_->requests(), (std::vector<std::string>{"198.18.0.10 443 /to-private", "198.18.0.10 443 /to-loopback"}));
}

TEST_F(FetchEndToEnd, SixthRedirectIsParsedAsThePage) {
  // Five redirects are followed, from hop 1 to hop 6. The sixth answer is a redirect as well, but
  // its body is taken as the page instead of failing the fetch.
  EXPECT_EQ(fetch("https://shop.test/hop/1").title, "hop 6");
  EXPECT_THAT(paths(), ElementsAre("/hop/1", "/hop/2", "/hop/3", "/hop/4", "/hop/5", "/hop/6"));
  // This page has no title, so the address stands in for it, and it is the address where the fetch
  // ended, not the one asked for.
  EXPECT_EQ(fetch("https://shop.test/bare/1").title, "https://shop.test/bare/6");
  // The limit counts redirects, not a fixed place in the chain: five steps from hop 2 end at hop
  // 7.
  EXPECT_EQ(fetch("https://shop.test/hop/2").title, "hop 7");
  // An empty Location header leads nowhere, so the body that came with it is the page.
  EXPECT_EQ(fetch("https://shop.test/empty-location").title, "stopped here");
}

// A refusal status, or a page that shows challenge wording, is a blocked site (the add page
// then offers manual entry); a page that only loads a shield's script or names it is saved.
TEST_F(FetchEndToEnd, BlockedSitesAreJudgedByWhatThePageShows) {
  // Makes a page with a lot of visible text, where an opening "Access denied" is part of an
  // article and not the whole message.
  const std::string long_text(1200, 'x');
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the title when saved, else the text of the BlockedSiteError
  };
  // With status 200 the wording decides, and where it stands matters: in a script, a link or a
  // longer title it is harmless, while as the title, a heading or noscript text it marks a
  // challenge. Case and surrounding spaces are ignored, as " REQUEST REJECTED " shows. The refusal
  // statuses at the end need no such wording.
  const Case cases[] = {
      {200, "<title>Fast pages</title><script src=\"https://cdnjs.cloudflare.com/ajax/libs/x.js\"></script>"
            "<p>How we serve pages from a CDN.</p>", "Fast pages"},
      {200, "<title>Notes</title><p>Read <a href=\"https://blog.cloudflare.com/post\">Cloudflare's post</a> on "
            "Access Denied errors and why you see Just a moment pages.</p>", "Notes"},
      {200, "<title>Access denied errors explained</title><p>Why a server says no.</p>",
       "Access denied errors explained"},
      {200, "<title>Access Denied (2023 film)</title><p>A thriller.</p>", "Access Denied (2023 film)"},
      {200, "<title>Fine</title><script>var message = 'Just a moment...';</script><p>ok</p>", "Fine"},
      {200, "<p>Access denied to the archive was the start of it. " + long_text + "</p>", "https://shop.test/served/case"},
      {200, "<title>Just a moment...</title><noscript>Enable JavaScript and cookies to continue</noscript>",
       "Site blocks automated access: 200"},
      {200, "<title>Just a moment&hellip;</title>", "Site blocks automated access: 200"},
      {200, "<title>Attention Required! | Cloudflare</title><p>Sorry, you have been blocked</p>",
       "Site blocks automated access: 200"},
      {200, "<title>Access denied | shop.test used Cloudflare to restrict access</title>",
       "Site blocks automated access: 200"},
      {200, "<title> REQUEST REJECTED </title><p>The requested URL was rejected.</p>",
       "Site blocks automated access: 200"},
      {200, "<body><h1>Checking your browser before accessing shop.test</h1><script>var a = 1;</script></body>",
       "Site blocks automated access: 200"},
      {200, "<head><style>p{}</style></head><body><noscript><span>Enable JavaScript and cookies to continue</span>"
            "</noscript></body>", "Site blocks automated access: 200"},
      {429, "<title>Too Many Requests</title>", "Site blocks automated access: 429"},
      {503, "<title>Service Unavailable</title>", "Site blocks automated access: 503"},
      {403, "<title>Forbidden</title>", "Site blocks automated access: 403"},
  };
  for (const Case& c : cases) {
    // serve() returns the path under which the answer can be fetched. The name is the same for
    // each case, so each answer takes the place of the one before.
    const std::string url = "https://shop.test" + network_->serve("case", c.status, "text/html", c.body);
    std::string outcome;
    try {
      outcome = fetch(url).title;
    } catch (const BlockedSiteError& error) {
      outcome = error.what();
    } catch (const std::exception& error) {
      // The prefix keeps an unrelated failure from being mistaken for an expected title or refusal
      // text.
      outcome = std::string("other failure: ") + error.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.status << " " << c.body.substr(0, 80);
  }
}

// Redirects are followed whatever their body says; where they lead is judged.
TEST_F(FetchEndToEnd, RedirectsAreFollowedAndTheirTargetJudged) {
  EXPECT_EQ(fetch("https://shop.test/redirect-challenge").title, "The Shop");
  EXPECT_EQ(failure("https://shop.test/to-challenge"),
            std::make_pair(std::string("Site blocks automated access: 200"), false));
  // failure() keeps the text but not the type, so the page is fetched again to check the type.
  EXPECT_THROW(fetch("https://shop.test/to-challenge"), BlockedSiteError);

  auto [forbidden_text, forbidden_value_error] = failure("https://shop.test/to-forbidden");
  EXPECT_THAT(forbidden_text, HasSubstr("403"));
  EXPECT_THAT(forbidden_text, Not(HasSubstr("block")));
  EXPECT_FALSE(forbidden_value_error);
  // The address guard accepts ftp, as the port table above shows, so the refusal comes from the
  // transfer and is not a value error.
  auto [ftp_text, ftp_value_error] = failure("ftp://shop.test/file");
  EXPECT_THAT(ftp_text, HasSubstr("Fetch failed"));
  EXPECT_FALSE(ftp_value_error);
  auto [missing_text, missing_value_error] = failure("https://shop.test/missing");
  EXPECT_THAT(missing_text, HasSubstr("404"));
  EXPECT_FALSE(missing_value_error);

  // A refusal of the automated client, and only that, carries its own type.
  for (const char* refused : {"https://shop.test/forbidden", "https://shop.test/challenge", "https://shop.test/to-forbidden"}) {
    EXPECT_THROW(fetch(refused), BlockedSiteError) << refused;
  }
  try {
    // That this fetch fails is checked above; here only the type counts. BlockedSiteError is also
    // a std::exception, so its handler has to come first.
    fetch("https://shop.test/missing");
  } catch (const BlockedSiteError&) {
    ADD_FAILURE() << "a 404 is no refusal";
  } catch (const std::exception&) {
  }
}

TEST_F(FetchEndToEnd, OversizedResponsesFailClearly) {
  // The compressed response must end in the same message as the plain one, so packing is no way
  // around the limit.
  for (const char* url : {"https://shop.test/huge", "https://shop.test/huge-gzip"}) {
    auto [text, value_error] = failure(url);
    EXPECT_EQ(text, "Fetch failed: the response is larger than 20 MiB") << url;
    EXPECT_FALSE(value_error);
  }
}

TEST_F(FetchEndToEnd, ConnectionsGoOnlyToCheckedAddresses) {
  // A name that resolves to a public address for the check and to loopback afterwards (DNS
  // rebinding) still reaches only the checked address.
  std::atomic<int> lookups = 0;
  // The first lookup gives the public address and later ones give loopback. The counter is atomic
  // because a lookup can run on a thread other than the caller's.
  Resolver rebinding = [&](const std::string&, int) {
    return std::vector<std::string>{lookups++ == 0 ? TestNetwork::PUBLIC_ADDRESS : "127.0.0.1"};
  };
  EXPECT_EQ(fetch("https://shop.test/page", rebinding).title, "The Shop");
  // One lookup serves both the check and the connection, so the second answer is never asked for.
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(network_->requests(), std::vector<std::string>{"198.18.0.10 443 /page"});

  // Even a target whose addresses slipped past the check cannot be connected to.
  CheckedTarget unchecked{"shop.test", 443, {"127.0.0.1"}};
  // Calls http_get directly with a hand-made target, skipping check_url_target, so the refusal has
  // to come from the connection step itself.
  EXPECT_THROW(network_->run([&] { http_get("https://shop.test/page", unchecked); }), std::runtime_error);
  // The single entry is still the one from the fetch above, so no request reached the server.
  EXPECT_EQ(network_->requests().size(), 1u);
}

TEST_F(FetchEndToEnd, CertificatesAreVerified) {
  // Without this variable the test's own certificate authority is unknown, and verification has to
  // fail.
  unsetenv("SSL_CERT_FILE");
  auto [text, value_error] = failure("https://shop.test/page");
  // Put back before the checks, because later fetches in this process rely on it. failure() turns
  // the exception into text, so this line is reached.
  setenv("SSL_CERT_FILE", network_->ca_file().c_str(), 1);
  EXPECT_THAT(text, HasSubstr("Fetch failed"));
  EXPECT_FALSE(value_error);
  // Shows that trust is restored, and that a URL with a bare address is verified and fetched too.
  EXPECT_EQ(failure("https://198.18.0.10/page").first, "fetched");
}

}  // namespace
}  // namespace murelin::db
