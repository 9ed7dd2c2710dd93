#include "pages/routes.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;

// The pages' table behind the dispatcher: malformed ids and names are refused before any
// handler runs, unknown paths and methods are 404.
TEST_F(DatabaseTest, PageRoutesAnswerMalformedIdsAndUnknownPaths) {
  struct {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/edit/x", 400}, {"GET", "/edit/", 400}, {"GET", "/edit/12/", 400}, {"GET", "/edit", 404},
      {"GET", "/tags/", 400},  {"GET", "/nothing", 404}, {"DELETE", "/", 404},
      {"GET", "/delete/99999999999999999999", 400}, {"GET", "/subscriptions/browse/x", 400},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    EXPECT_EQ(dispatch_page_request(r).status, c.status) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace murelin::handlers
