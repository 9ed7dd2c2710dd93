/*
 * Both functions read the clock in whole seconds, break it down with the reentrant localtime_r or
 * gmtime_r, and share one formatter.
 */
#include "store/time_text.h"

#include <ctime>

namespace murelin::db {

namespace {
std::string format(const std::tm& tm) {
  // A four-digit year needs 19 characters and the terminator.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  return buffer;
}
}  // namespace

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return format(tm);
}

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return format(tm);
}

}  // namespace murelin::db
