#include "support/private_network.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

namespace murelin::testing {
namespace {

std::mutex network_mutex;
bool entered = false;               // guarded by network_mutex
std::set<std::string> addresses;    // guarded by network_mutex: extra loopback addresses added

bool fail(std::string* why, const std::string& text) {
  if (why) *why = text;
  return false;
}

}  // namespace

bool enter_private_network(std::initializer_list<const char*> extra_addresses, std::string* why) {
  std::lock_guard<std::mutex> lock(network_mutex);
  if (!entered) {
    if (geteuid() != 0) return fail(why, "needs root for a network namespace");
    if (unshare(CLONE_NEWNET) != 0) return fail(why, "unshare(CLONE_NEWNET) is not allowed here");
    if (std::system("ip link set lo up > /dev/null 2>&1") != 0) return fail(why, "needs iproute2 (ip)");
    entered = true;
  }
  for (const char* address : extra_addresses) {
    if (addresses.count(address)) continue;
    const std::string command = std::string("ip addr add ") + address + "/32 dev lo > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return fail(why, std::string("cannot add ") + address + " to loopback");
    addresses.insert(address);
  }
  return true;
}

bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace murelin::testing
