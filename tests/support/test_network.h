// A private network for end-to-end fetch tests: a network namespace of the test's own with the
// test page server and its scripted fetch routes (support/fetch_routes.h) listening on port 80
// (HTTP) and 443 (HTTPS) of an address outside the blocked networks, of a blocked one and of
// loopback, a hosts file for the namespace, and a worker thread that lives inside the namespace
// and runs the code under test there.
//
// Needs root; create() reports why when it cannot be made. Everything it makes (namespace,
// server, temporary files) is removed by the destructor, also when a test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/page_server.h"
#include "support/private_network.h"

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
  void run(const std::function<void()>& task) { namespace_->run(task); }
  // Requests the server received since the last clear, as "<address> <port> <path>".
  std::vector<std::string> requests() const { return server_->requests(); }
  void clear_requests() const { server_->clear_requests(); }
  // Makes the server answer GET path with status, a Content-Type header of content_type
  // (none when it is empty) and body, until served again; returns path, which is "/served/"
  // followed by name.
  std::string serve(const std::string& name, int status, const std::string& content_type,
                    std::string_view body) const;
  // The server itself, for pages a test changes as it goes.
  PageServer& server() const { return *server_; }
  // The PEM file of the CA that signed the server's certificate.
  const std::string& ca_file() const { return server_->ca_file(); }

 private:
  TestNetwork() = default;
  std::unique_ptr<NetworkNamespace> namespace_;
  std::unique_ptr<PageServer> server_;  // listens inside namespace_
};

// Base of the end-to-end fetch suites: one TestNetwork shared by the tests of a suite, made before
// the first and removed after the last, with the fetcher told to trust the server's CA. A test
// that cannot have the network skips itself (fails under CI=true). Base is the fixture to build
// on (::testing::Test, or one that gives a temporary home).
template <class Base = ::testing::Test>
class TestNetworkSuite : public Base {
 protected:
  static void SetUpTestSuite() {
    network_ = TestNetwork::create(&skip_reason_).release();
    if (network_) setenv("SSL_CERT_FILE", network_->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete network_;
    network_ = nullptr;
  }
  void SetUp() override {
    if (!network_) MURELIN_CANNOT_RUN(skip_reason_);
    network_->clear_requests();
  }

  // The paths of the requests the server received since the test began, in order.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const std::string& line : network_->requests()) out.push_back(line.substr(line.rfind(' ') + 1));
    return out;
  }

  static inline TestNetwork* network_ = nullptr;
  static inline std::string skip_reason_;
};

}  // namespace murelin::testing
