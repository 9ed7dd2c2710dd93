// The one way tests get a network of their own, and the one rule for tests that cannot get it.
// Every namespace here is made with unshare(2); nothing is named under /run/netns, so nothing is
// left behind when a test process dies.
//
// enter_private_network() moves the whole calling process into a new network namespace whose
// only interface is loopback, carrying 127.0.0.1 and each extra address asked for (addresses
// outside the fetcher's blocked networks let a test page server stand for "the internet"). The
// namespace is entered once per process; later calls only add addresses not yet there. Nothing
// the test does can then leave the machine, and every thread and child process the test starts
// is inside. Returns false, with *why set, when it is not allowed here (not root, no unshare, no
// `ip`).
//
// NetworkNamespace is a namespace beside the process's own, for tests that need several or that
// must keep their own network: a thread of its own lives inside it and runs the tasks handed to
// it (threads and processes those tasks start are inside too). It can also give that thread a
// mount namespace with a hosts file (and resolv.conf) of the test's over /etc, so names resolve
// as the test says. Several namespaces are joined by moving one end of a veth pair into another
// with `ip link set DEV netns <thread_id()>`.
//
// MURELIN_CANNOT_RUN(why): a test that needs what this machine lacks skips itself on a developer's
// machine, but fails when CI=true, so a green CI run never hides a test that did not run.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace murelin::testing {

bool enter_private_network(std::initializer_list<const char*> extra_addresses = {}, std::string* why = nullptr);

// True when the environment says this is a CI run (CI=true).
bool running_under_ci();

class NetworkNamespace {
 public:
  struct Options {
    // Addresses (with prefix length, "198.18.0.10/32") added to loopback.
    std::vector<std::string> loopback_addresses;
    // When not empty, the namespace's thread gets a mount namespace of its own in which files
    // with these texts lie over /etc/hosts and /etc/resolv.conf.
    std::string hosts;
    std::string resolv_conf;
  };

  // The namespace, with loopback up, or nullptr with *why set when it cannot be made here (not
  // root, unshare refused, no `ip`).
  static std::unique_ptr<NetworkNamespace> create(const Options& options, std::string* why);
  static std::unique_ptr<NetworkNamespace> create(std::string* why) { return create(Options{}, why); }
  // Ends the thread inside; the namespace goes with it once nothing else (a socket, a process,
  // a device moved in) holds it.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Runs task on the thread inside and waits; what it throws is rethrown here. Tasks run one at
  // a time.
  void run(const std::function<void()>& task);
  // Runs `ip arguments` inside, output discarded; true when it succeeded.
  bool ip(const std::string& arguments);
  // The standard output of `ip arguments` run inside.
  std::string ip_output(const std::string& arguments);
  // The thread id of the thread inside, which names the namespace to `ip ... netns`.
  pid_t thread_id() const { return thread_id_; }

 private:
  class Worker;
  NetworkNamespace() = default;
  std::unique_ptr<Worker> worker_;
  std::string directory_;  // holds the hosts and resolv.conf files, when given
  pid_t thread_id_ = 0;
};

}  // namespace murelin::testing

#define MURELIN_CANNOT_RUN(why)                                                             \
  do {                                                                                      \
    if (::murelin::testing::running_under_ci()) {                                           \
      GTEST_FAIL() << (why) << " (under CI=true a test that cannot run fails)";            \
    } else {                                                                                \
      GTEST_SKIP() << (why);                                                                \
    }                                                                                       \
  } while (0)
