// Test web pages that the fetcher may fetch. Its private-network guard refuses this machine's
// addresses, so the pages are served inside a network namespace of the test's own, on
// PAGE_HOST, an address outside every blocked network, and over https with a self-signed
// certificate that the fetcher is told to trust (SSL_CERT_FILE), since every saved URL is fetched
// as https.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace murelin::testing {

inline constexpr const char* PAGE_HOST = "198.18.0.1";

// Moves the calling process into a new network namespace holding only its loopback interface,
// which also carries PAGE_HOST (once per process). False when that is not allowed (not root): the
// caller skips its test.
bool enter_test_network();

// Serves pages (path → HTML) over https on PAGE_HOST and a free port until destroyed; other
// paths answer 404. Sets SSL_CERT_FILE to its certificate for its lifetime. Requires
// enter_test_network() first. Throws std::runtime_error when it cannot start.
class PageServer {
 public:
  explicit PageServer(std::map<std::string, std::string> pages);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url(const std::string& path) const;
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void serve();
  void answer(int connection);

  std::map<std::string, std::string> pages_;
  std::string dir_;
  std::string old_cert_file_;
  bool had_cert_file_ = false;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace murelin::testing
