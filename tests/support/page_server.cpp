/*
 * Answers HTTP and HTTPS requests from threads inside the test process. The constructor prepares
 * the certificate, TLS context and bound sockets, then starts an accept thread per listener; each
 * of these hands an accepted client to a thread that reads the request head, picks a page or route
 * under mutex_ and replies after releasing it. Accept loops, writes and pauses watch the shared
 * stopping_ flag. Shutdown depends on its order: set the flag, join the acceptors, join the
 * connections, then release the sockets and TLS context they used.
 */
#include "support/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "support/private_network.h"
#include "support/temp_home.h"
#include "web/http_reply.h"

namespace murelin::testing {

bool enter_test_network() { return enter_private_network({PAGE_HOST}); }

namespace {

// The address and port of a socket's own end, as text.
std::pair<std::string, int> local_end(int socket) {
  // sockaddr_storage has room for either family. For a listener bound to port 0 this yields the
  // port the kernel chose; for an accepted socket, the address and port the client connected to.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return {text, ntohs(v6->sin6_port)};
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return {text, ntohs(v4->sin_port)};
}

// A colon marks the address as IPv6. Port 0 is passed on to bind, which takes a free port; the
// constructor reads it back with local_end.
int open_listener(const std::string& address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("page server: no socket");
  const int on = 1;
  // Lets a fixed port be bound again while connections of an earlier server on it are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    // Length 0 stands for an address inet_pton could not parse, so the check below fails without
    // calling bind.
    length = inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) == 1 ? sizeof *a : 0;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    length = inet_pton(AF_INET, address.c_str(), &a->sin_addr) == 1 ? sizeof *a : 0;
  }
  if (length == 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 64) != 0) {
    // The caller has not received fd yet, so it must be closed here before throwing.
    close(fd);
    throw std::runtime_error("page server cannot listen on " + address + " port " + std::to_string(port));
  }
  return fd;
}

}  // namespace

// One accepted connection. Its thread answers it and sets done; the fd stays open until the
// connection is reaped (joined), so stopping can shut it down at any moment.
struct PageServer::Connection : Exchange {
  PageServer* server = nullptr;
  int fd = -1;
  // Null on a plain HTTP connection. answer() frees it, so the destructor deals with just the
  // thread and the fd.
  SSL* tls = nullptr;
  std::string request_target;
  std::thread thread;
  std::atomic<bool> done{false};

  ~Connection() override {
    // Join before close: the thread uses fd until it ends, and a closed number could be reused for
    // another socket meanwhile.
    if (thread.joinable()) thread.join();
    if (fd >= 0) close(fd);
  }

  const std::string& target() const override { return request_target; }

  // Loops because a call may take fewer bytes than offered. Chunks of at most 1 MiB keep the
  // length within int and let stopping_ be checked in between: 2.5 MiB goes out as 1, 1 and 0.5
  // MiB when each call takes its whole chunk.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (server->stopping_) return false;
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
      // MSG_NOSIGNAL covers plain sockets; SSL_write has no such flag and relies on the signal
      // mask set in answer().
      const long sent = tls ? SSL_write(tls, bytes.data(), chunk) : send(fd, bytes.data(), chunk, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void reply(const Reply& reply) override {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + gateway::reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
    // The length is taken from the body, and the empty line after Connection: close ends the head.
    // The body is skipped when the head could not be sent.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (write(head)) write(reply.body);
  }

  // Sleeps in 20 ms steps so that a stopping server is noticed soon, not after the whole wait.
  // Zero or a negative time returns at once with the state of the flag.
  bool pause(int milliseconds) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (server->stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !server->stopping_;
  }

  // Reads the request head; false when none arrives.
  bool read_head() {
    std::string head;
    char buffer[4096];
    // The head may arrive in several pieces, so reading goes on until the empty line or 64 KiB. An
    // error, a timeout or a closed connection before that returns false.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const long n = tls ? SSL_read(tls, buffer, sizeof buffer) : recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The target lies between the first two spaces: in "GET /a?b=1 HTTP/1.1" start is 3 and end is
    // 10, so 6 characters from index 4 give "/a?b=1". The method itself is not looked at.
    const std::size_t start = head.find(' ');
    // Without the first test, npos + 1 would wrap to 0 and the search would start over.
    const std::size_t end = start == std::string::npos ? start : head.find(' ', start + 1);
    if (end == std::string::npos) return false;
    request_target = head.substr(start + 1, end - start - 1);
    return true;
  }
};

PageServerOptions PageServer::page_host_options() {
  PageServerOptions options;
  options.listeners.push_back({PAGE_HOST, 0, true});
  options.trust_in_environment = true;
  return options;
}

// The server already accepts connections when the pages are added, which serve() allows by
// locking. If adding one throws, the destructor still runs, because the delegated constructor has
// completed.
PageServer::PageServer(const std::map<std::string, std::string>& pages) : PageServer(page_host_options()) {
  for (const auto& [path, html] : pages) serve(path, Reply{200, "text/html; charset=utf-8", html, {}});
}

PageServer::PageServer(PageServerOptions options) : listeners_(std::move(options.listeners)), directory_(make_temp_dir()) {
  try {
    auto authority = options.authority ? options.authority : std::make_shared<const TestCertificateAuthority>();
    ca_file_ = directory_ + "/ca.pem";
    authority->write_certificate(ca_file_);
    std::vector<std::string> addresses;
    for (const Listener& listener : listeners_) addresses.push_back(listener.address);
    const KeyAndCertificate own = authority->issue(options.host_names, addresses);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // Stored before the checks so that the catch block can free it when they fail.
    tls_context_ = context;
    if (!context || SSL_CTX_use_certificate(context, own.certificate.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, own.key.get()) != 1) {
      throw std::runtime_error("page server: cannot load its certificate");
    }
    // Makes SSL_read carry on after records without application data; otherwise it could report a
    // retry, which read_head would take for a failure.
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    for (Listener& listener : listeners_) {
      sockets_.push_back(open_listener(listener.address, listener.port));
      // Replaces a requested port 0 with the real one, which url() and port() then return.
      listener.port = local_end(sockets_.back()).second;
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was acquired so far is
    // undone here. SSL_CTX_free accepts null, for failures before the context exists.
    for (int fd : sockets_) close(fd);
    SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
  if (options.trust_in_environment) {
    const char* old = std::getenv("SSL_CERT_FILE");
    // Kept apart from the value so that a variable that was unset is unset again, not left as an
    // empty string.
    had_cert_file_ = old != nullptr;
    if (old) old_cert_file_ = old;
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    restore_cert_file_ = true;
  }
  // Started last: the accept threads read listeners_ and sockets_ without a lock, so both must be
  // final by now.
  for (std::size_t i = 0; i < listeners_.size(); ++i) acceptors_.emplace_back([this, i] { accept_loop(i); });
}

PageServer::~PageServer() {
  // Accept loops see this after at most one 50 ms poll. Once they are joined, no new connection
  // can be added.
  stopping_ = true;
  for (std::thread& acceptor : acceptors_) acceptor.join();
  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    // Wakes threads blocked in a read or write on the socket. The fd stays valid, as closing it is
    // left to the Connection destructor.
    for (const auto& connection : connections_) shutdown(connection->fd, SHUT_RDWR);
    // Taken out of the member so that the joins happen without mutex_, which a connection thread
    // may still need for its lookup.
    connections.swap(connections_);
  }
  connections.clear();  // joins each connection's thread
  for (int fd : sockets_) close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_context_));
  if (restore_cert_file_) {
    if (had_cert_file_) {
      setenv("SSL_CERT_FILE", old_cert_file_.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

// Replaces an earlier page of the same path. An answer in progress holds its own shared_ptr, so
// the old Reply lives until it has been sent.
void PageServer::serve(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::make_shared<const Reply>(std::move(reply));
}

void PageServer::route(const std::string& prefix, Route route) {
  std::lock_guard lock(mutex_);
  routes_[prefix] = std::move(route);
}

std::string PageServer::url(const std::string& path) const {
  const Listener& first = listeners_.at(0);
  // An IPv6 address needs brackets before the port: "::1" with port 8443 becomes "[::1]:8443".
  const std::string host = first.address.find(':') != std::string::npos ? "[" + first.address + "]" : first.address;
  return std::string(first.tls ? "https://" : "http://") + host + ":" + std::to_string(first.port) + path;
}

std::vector<std::string> PageServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void PageServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void PageServer::reap_finished() {
  // Declared outside the locked block so that the connections are destroyed, and their threads
  // joined, after mutex_ is released.
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void PageServer::accept_loop(std::size_t listener) {
  const int socket = sockets_[listener];
  const bool tls = listeners_[listener].tls;
  while (!stopping_) {
    pollfd waiting{socket, POLLIN, 0};
    // The timeout brings the loop back to stopping_ when no client comes.
    if (poll(&waiting, 1, 50) <= 0) continue;
    const int fd = accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    reap_finished();
    auto connection = std::make_unique<Connection>();
    connection->server = this;
    connection->fd = fd;
    if (tls) connection->tls = SSL_new(static_cast<SSL_CTX*>(tls_context_));
    // Stays valid after the move below: the list takes over the pointer while the object keeps its
    // place on the heap.
    Connection& raw = *connection;
    // Held until raw.thread is assigned. Another accept thread could otherwise reap a connection
    // that finished at once, while its thread member is still being set.
    std::lock_guard lock(mutex_);
    connections_.push_back(std::move(connection));
    raw.thread = std::thread([this, &raw] {
      answer(raw);
      raw.done = true;
    });
  }
}

void PageServer::answer(Connection& connection) {
  // A client that hangs up mid-answer must not end the test process: SIGPIPE stays blocked on
  // this thread, and writes fail with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  // Limits for each blocking receive and send, in seconds, so a silent client cannot hold the
  // thread forever. They also cover the reads and writes of the TLS handshake.
  const timeval read_limit{5, 0}, write_limit{10, 0};
  setsockopt(connection.fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit);
  setsockopt(connection.fd, SOL_SOCKET, SO_SNDTIMEO, &write_limit, sizeof write_limit);
  const bool ready = !connection.tls || (SSL_set_fd(connection.tls, connection.fd) == 1 && SSL_accept(connection.tls) == 1);
  if (ready && connection.read_head()) {
    const std::string& target = connection.target();
    // Without a '?' find returns npos and the whole target is the path.
    const std::string path = target.substr(0, target.find('?'));
    const auto [address, port] = local_end(connection.fd);
    std::shared_ptr<const Reply> page;
    Route scripted;
    {
      std::lock_guard lock(mutex_);
      // Logged with its query and before the reply, so a client that has its answer will find the
      // request in requests().
      log_.push_back(address + " " + std::to_string(port) + " " + target);
      if (auto found = pages_.find(path); found != pages_.end()) {
        page = found->second;
      } else {
        std::size_t longest = 0;
        for (const auto& [prefix, handler] : routes_) {
          // For "/slow/1" with routes "/" and "/slow", the lengths 1 and then 5 are kept and
          // "/slow" wins. Using >= lets an empty prefix match as a fallback.
          if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() >= longest) {
            longest = prefix.size();
            scripted = handler;
          }
        }
      }
    }
    if (page) {
      connection.reply(*page);
    } else if (scripted) {
      // Runs a copy of the route without mutex_, so the route may itself call serve(), route() or
      // requests() without deadlock.
      scripted(connection);
    } else {
      connection.reply(Reply{404, "text/html; charset=utf-8", "<title>Unknown</title>", {}});
    }
    // Sends the TLS close notice, by which a client tells a finished answer from one cut short.
    if (connection.tls) SSL_shutdown(connection.tls);
  }
  if (connection.tls) {
    // This leaves the socket open, since SSL_set_fd does not hand over ownership of the fd.
    SSL_free(connection.tls);
    connection.tls = nullptr;
  }
}

}  // namespace murelin::testing
