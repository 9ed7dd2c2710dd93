// The one way tests get a network of their own, and the one rule for tests that cannot get it.
//
// enter_private_network() moves the calling process into a new network namespace whose only
// interface is loopback, carrying 127.0.0.1 and each extra address asked for (addresses outside
// the fetcher's blocked networks let a test page server stand for "the internet"). The namespace
// is entered once per process; later calls only add addresses not yet there. Nothing the test
// does can then leave the machine. Returns false, with *why set, when it is not allowed here
// (not root, no unshare, no `ip`).
//
// MURELIN_CANNOT_RUN(why): a test that needs what this machine lacks skips itself on a developer's
// machine, but fails when CI=true, so a green CI run never hides a test that did not run.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace murelin::testing {

bool enter_private_network(std::initializer_list<const char*> extra_addresses = {}, std::string* why = nullptr);

// True when the environment says this is a CI run (CI=true).
bool running_under_ci();

}  // namespace murelin::testing

#define MURELIN_CANNOT_RUN(why)                                                             \
  do {                                                                                      \
    if (::murelin::testing::running_under_ci()) {                                           \
      GTEST_FAIL() << (why) << " (under CI=true a test that cannot run fails)";            \
    } else {                                                                                \
      GTEST_SKIP() << (why);                                                                \
    }                                                                                       \
  } while (0)
