/*
 * Checks that setting a curl option through the wrapper either succeeds quietly or throws an error
 * that starts with the caller's prefix and names the option, so a refused setting cannot go
 * unnoticed.
 */
#include "store/curl_options.h"

#include <gmock/gmock.h>

#include <memory>

namespace murelin::db {
namespace {

using ::testing::StartsWith;

TEST(CheckedCurlOptions, RefusedOptionThrowsInsteadOfGoingOnWithoutIt) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  ASSERT_TRUE(curl);
  CheckedCurlOptions options(curl.get(), "Fetch failed: ");
  EXPECT_NO_THROW(options.set(CURLOPT_PROTOCOLS_STR, "http,https"));
  try {
    options.set(CURLOPT_PROTOCOLS_STR, "http,no-such-protocol");
    ADD_FAILURE() << "an unknown protocol was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Fetch failed: cannot set PROTOCOLS_STR: "));
  }
  // No curl option has this number, so the option itself is refused, whatever the value.
  EXPECT_THROW(options.set(static_cast<CURLoption>(99999), 1L), std::runtime_error);
}

}  // namespace
}  // namespace murelin::db
