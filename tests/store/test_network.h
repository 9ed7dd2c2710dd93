// A private network for end-to-end fetch tests: a network namespace of this test process with
// the scripted web server (fetch_server.py) listening on an address outside the blocked
// networks and on blocked ones, a hosts file for the namespace, and a worker thread that lives
// inside the namespace and runs the code under test there.
//
// Needs root and `ip netns`; create() reports why when they are missing. Everything it makes
// (namespace, /etc/netns/NAME, server process, temporary directory) is removed by the
// destructor, also when a test fails.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace murelin::testing {

class TestNetwork {
 public:
  // Address of the public web server; shop.test and other.test resolve to it.
  static constexpr const char* PUBLIC_ADDRESS = "198.18.0.10";
  // A private address where the server listens too; private.test resolves to it.
  static constexpr const char* PRIVATE_ADDRESS = "10.1.2.3";

  // The network, or nullptr with *skip_reason set when it cannot be made here.
  static std::unique_ptr<TestNetwork> create(std::string* skip_reason);
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // Runs task on the thread inside the namespace and waits; exceptions are rethrown here.
  void run(const std::function<void()>& task);
  // Requests the server received since the last clear, as "<address> <port> <path>".
  std::vector<std::string> requests() const;
  void clear_requests() const;
  // The PEM file of the CA that signed the server's certificate.
  std::string ca_file() const { return directory_ + "/ca.pem"; }
  const std::string& directory() const { return directory_; }

 private:
  TestNetwork() = default;
  class Worker;
  std::string name_;
  std::string directory_;
  bool namespace_made_ = false;
  int server_pid_ = -1;
  std::unique_ptr<Worker> worker_;
};

}  // namespace murelin::testing
