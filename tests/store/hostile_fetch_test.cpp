// Pages that try to hold or swamp the fetcher: redirect loops, responses of 100 MB, and servers
// that answer one byte a second. Each must end promptly with a clear failure or a page.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "store/fetch.h"
#include "store/http_client.h"
#include "support/sanitizer.h"
#include "support/test_network.h"

namespace murelin::db {
namespace {

using murelin::testing::TestNetwork;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using ::testing::ElementsAre;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The largest resident size the process has had so far, in MiB.
long peak_resident_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

class HostileFetch : public murelin::testing::TestNetworkSuite<> {
 protected:
  // The page's title, or the failure's text.
  static std::string outcome(const std::string& url, milliseconds time_limit = FETCH_TIME_LIMIT) {
    std::string result;
    network_->run([&] {
      try {
        result = fetch_page(url, system_resolve, time_limit).title;
      } catch (const std::exception& failure) {
        result = failure.what();
      }
    });
    return result;
  }
};

using testing_support::kTimeScale;
using testing_support::kUnderSanitizer;

TEST_F(HostileFetch, RedirectLoopsEndAtTheSixthResponse) {
  const auto start = Clock::now();
  // A page that redirects to itself: the sixth response is taken as the page.
  EXPECT_EQ(outcome("https://shop.test/loop"), "round and round");
  EXPECT_THAT(paths(), ElementsAre("/loop", "/loop", "/loop", "/loop", "/loop", "/loop"));
  network_->clear_requests();
  // Two pages that redirect to each other, without a title: the last target's URL is the title.
  EXPECT_EQ(outcome("https://shop.test/ping"), "https://shop.test/pong");
  EXPECT_THAT(paths(), ElementsAre("/ping", "/pong", "/ping", "/pong", "/ping", "/pong"));
  EXPECT_LT(seconds_since(start), 10 * kTimeScale);
}

TEST_F(HostileFetch, HundredMegabyteResponsesStopAtTheSizeCap) {
  // One streamed without a length, one that announces its 100 MB up front.
  for (const char* url : {"https://shop.test/endless", "https://shop.test/declared-huge"}) {
    const long peak_before = peak_resident_mib();
    const auto start = Clock::now();
    EXPECT_EQ(outcome(url), "Fetch failed: the response is larger than 20 MiB") << url;
    EXPECT_LT(seconds_since(start), 20 * kTimeScale) << url;
    // At most the capped body is held, never the 100 MB.
    if (!kUnderSanitizer) EXPECT_LT(peak_resident_mib() - peak_before, 64) << url;
  }
}

TEST_F(HostileFetch, OneByteASecondEndsWithinTheTimeLimit) {
  // Each byte arrives well within the 10-second wait on data; only the time limit of the whole
  // response ends these. A short limit keeps the test short; the default is a minute.
  for (const char* url : {"https://shop.test/trickle-body", "https://shop.test/trickle-head"}) {
    const auto start = Clock::now();
    std::string failure;
    network_->run([&] {
      CheckedTarget target = check_url_target(url, system_resolve);
      try {
        http_get(url, target, milliseconds(1500));
      } catch (const std::runtime_error& error) {
        failure = error.what();
      }
    });
    EXPECT_EQ(failure, "Fetch failed: Timeout was reached") << url;
    EXPECT_LT(seconds_since(start), 5 * kTimeScale) << url;
  }

  // The limit covers the whole fetch, redirects included.
  network_->clear_requests();
  const auto start = Clock::now();
  EXPECT_EQ(outcome("https://shop.test/to-trickle", milliseconds(2000)), "Fetch failed: Timeout was reached");
  EXPECT_LT(seconds_since(start), 6 * kTimeScale);
  EXPECT_THAT(paths(), ElementsAre("/to-trickle", "/trickle-body"));
  // A limit already used up sends nothing.
  network_->clear_requests();
  EXPECT_EQ(outcome("https://shop.test/page", milliseconds(0)), "Fetch failed: Timeout was reached");
  EXPECT_TRUE(paths().empty());
}

}  // namespace
}  // namespace murelin::db
