/*
 * Runs a one-thread https server for tests, which answers each connection with one page from a
 * fixed map and then closes it. The constructor makes a certificate, binds the socket, learns the
 * port and sets SSL_CERT_FILE before it starts the thread, so url() works as soon as the object
 * exists. The thread loops in serve() and hands accepted connections to answer() one at a time. It
 * shares the atomics stop_ and requests_ with the test, and pages_ stays unchanged while it runs.
 */
#include "pages/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/private_network.h"
#include "support/temp_home.h"

namespace murelin::testing {

bool enter_test_network() { return enter_private_network({PAGE_HOST}); }

PageServer::PageServer(std::map<std::string, std::string> pages) : pages_(std::move(pages)), dir_(make_temp_dir()) {
  const std::string key = dir_ + "/key.pem", cert = dir_ + "/cert.pem";
  // -nodes leaves the key without a passphrase, so loading it below asks for nothing. The address
  // is also given as an IP subjectAltName, because a client checks an address in a URL against
  // that kind of entry.
  const std::string make_cert = std::string("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ") +
                                "-days 2 -subj /CN=" + PAGE_HOST + " -addext subjectAltName=IP:" + PAGE_HOST +
                                " -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  if (std::system(make_cert.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  context_ = context;
  if (!context || SSL_CTX_use_certificate_file(context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot load the page server's certificate");
  }
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, PAGE_HOST, &address.sin_addr);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0) {
    throw std::runtime_error("page server cannot listen on " + std::string(PAGE_HOST));
  }
  // The port was left at 0, so bind picked a free one; getsockname reads it back into address, in
  // network byte order.
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  const char* old = std::getenv("SSL_CERT_FILE");
  had_cert_file_ = old != nullptr;
  if (old) old_cert_file_ = old;
  setenv("SSL_CERT_FILE", cert.c_str(), 1);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  // The thread is joined before the socket is closed and the context freed, since serve() and
  // answer() use both.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
  if (had_cert_file_) {
    setenv("SSL_CERT_FILE", old_cert_file_.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PageServer::url(const std::string& path) const {
  return "https://" + std::string(PAGE_HOST) + ":" + std::to_string(port_) + path;
}

void PageServer::serve() {
  while (!stop_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    // A read waits five seconds at most: a silent client would otherwise hold the only thread, and
    // with it the join in the destructor.
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    answer(connection);
    close(connection);
  }
}

void PageServer::answer(int connection) {
  SSL* tls = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(tls, connection);
  if (SSL_accept(tls) == 1) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const int n = SSL_read(tls, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /one?x=1 HTTP/1.1", start is 4 and end is 12, which gives /one?x=1 and then /one.
    // Without a space, npos + 1 wraps to 0 and the path becomes /.
    const std::size_t start = head.find(' ') + 1, end = head.find(' ', start);
    std::string path = start > 0 && end != std::string::npos ? head.substr(start, end - start) : "/";
    path = path.substr(0, path.find('?'));
    const auto page = pages_.find(path);
    const std::string body = page != pages_.end() ? page->second : "not found";
    const std::string response = std::string(page != pages_.end() ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                 "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    SSL_write(tls, response.data(), static_cast<int>(response.size()));
    // Counts 404 answers too, but no connection whose handshake failed.
    ++requests_;
    SSL_shutdown(tls);
  }
  SSL_free(tls);
}

}  // namespace murelin::testing
