// The test web server: serves fixed pages and scripted routes over HTTP and HTTPS on the
// addresses and ports a test asks for, and logs every request. Tests run it in-process (it
// serves from threads of its own); test_page_server (page_server_main.cpp) runs the same class
// in a process of its own for the browser suite.
//
// The fetcher refuses this machine's addresses, so pages are served inside a network namespace
// of the test's own (support/private_network.h), on addresses outside every blocked network.
// HTTPS listeners present a certificate from a throw-away CA (support/test_certificates.h), for
// every host name and address the server was given; ca_file() is that CA as PEM, for
// SSL_CERT_FILE.
//
// Threads: one accept thread per listener, one thread per connection; every connection gets one
// answer and is closed. Routes may be changed while the server runs (a mutex guards them and the
// log). The destructor stops accepting, ends slow answers within a second and joins every
// thread. The constructor throws std::runtime_error when a listener cannot be opened.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certificates.h"

namespace murelin::testing {

// The address pages tests serve on; it lies outside every network the fetcher refuses.
inline constexpr const char* PAGE_HOST = "198.18.0.1";

// Moves the calling process into a network namespace of its own whose loopback interface also
// carries PAGE_HOST (once per process). False when that is not allowed (not root): the caller
// skips its test.
bool enter_test_network();

// One answer: status, Content-Type (none is sent when empty), extra headers and body.
struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A connection being answered, handed to a scripted route.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // The request target as sent (path and query).
  virtual const std::string& target() const = 0;
  // Sends whole the reply (status line, headers with Content-Length, body).
  virtual void reply(const Reply& reply) = 0;
  // Sends raw bytes; false once the client has gone or the server is stopping.
  virtual bool write(std::string_view bytes) = 0;
  // Waits up to the given milliseconds; false when the server is stopping.
  virtual bool pause(int milliseconds) = 0;
};

using Route = std::function<void(Exchange&)>;

struct Listener {
  std::string address;  // IPv4 or IPv6 literal
  int port = 0;         // 0: a free port
  bool tls = true;
};

struct PageServerOptions {
  // Declared so that a brace list of pages never reads as options.
  PageServerOptions() = default;

  std::vector<Listener> listeners;
  // DNS names in the certificate besides the listeners' addresses.
  std::vector<std::string> host_names;
  // The authority that signs the certificate; a new one when null.
  std::shared_ptr<const TestCertificateAuthority> authority;
  // Point SSL_CERT_FILE at the CA for the server's lifetime (restored afterwards).
  bool trust_in_environment = false;
};

class PageServer {
 public:
  // Fixed pages (path → HTML) over HTTPS on PAGE_HOST and a free port, trusted through
  // SSL_CERT_FILE while the server lives; other paths answer 404. Needs enter_test_network().
  explicit PageServer(const std::map<std::string, std::string>& pages);
  explicit PageServer(PageServerOptions options);
  // The options of the constructor above.
  static PageServerOptions page_host_options();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Answers GET path (without query) with reply from now on.
  void serve(const std::string& path, Reply reply);
  // Hands every GET whose path starts with prefix to route (the longest prefix wins over
  // shorter ones; a fixed page of the exact path wins over any route).
  void route(const std::string& prefix, Route route);

  // "https://PAGE_HOST:port/path" (or http) for the first listener.
  std::string url(const std::string& path) const;
  // The port listener i was given.
  int port(std::size_t listener = 0) const { return listeners_.at(listener).port; }
  // The CA that signed the certificate, as a PEM file.
  const std::string& ca_file() const { return ca_file_; }

  // Requests received since the last clear, as "<local address> <port> <target>", in order.
  std::vector<std::string> requests() const;
  void clear_requests();

 private:
  struct Connection;
  void accept_loop(std::size_t listener);
  void answer(Connection& connection);
  void reap_finished();

  std::vector<Listener> listeners_;
  std::vector<int> sockets_;
  std::string directory_;
  std::string ca_file_;
  void* tls_context_ = nullptr;  // SSL_CTX, owned
  bool restore_cert_file_ = false;
  std::string old_cert_file_;
  bool had_cert_file_ = false;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const Reply>> pages_;  // guarded by mutex_; shared, not copied, per answer
  std::map<std::string, Route> routes_;  // guarded by mutex_
  std::vector<std::string> log_;        // guarded by mutex_
  std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_

  std::atomic<bool> stopping_{false};
  std::vector<std::thread> acceptors_;
};

}  // namespace murelin::testing
