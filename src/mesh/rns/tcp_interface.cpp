/*
 * Carries packets over TCP as HDLC frames. In each stream a writer thread drains a bounded queue
 * while a second thread runs run_stream, which reads, deframes and reports through the callbacks.
 * A client calls run_stream again for every new connection; a server gives each accepted
 * connection a spawned interface that runs it once. mutex_ guards the socket number and the queue.
 * run_stream closes the socket it was given, while the writer and stop() just shut it down, which
 * wakes the reader.
 */
#include "mesh/rns/tcp_interface.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "mesh/rns/hdlc.h"

namespace murelin::rns {

namespace {

constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;

void set_stream_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reference's liveness settings: give up on an unacknowledged peer after 24 s, probe an
  // idle connection after 5 s every 2 s, 12 times.
  int user_timeout = 24000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 5, interval = 2, count = 12;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  timeval send_timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
}

}  // namespace

TcpStreamInterface::TcpStreamInterface(std::string name, InterfaceCallbacks callbacks, std::shared_ptr<Log> log,
                                       bool outgoing)
    : Interface(std::move(name), outgoing), callbacks_(std::move(callbacks)), log_(std::move(log)) {}

TcpStreamInterface::~TcpStreamInterface() { stop(); }

// Drops the packet silently when there is no connection or the queue would pass 4 MiB (4194304
// bytes, counted before framing), so nothing is kept for a later connection.
void TcpStreamInterface::send(Bytes packet) {
  {
    MutexLock lock(mutex_);
    if (fd_ < 0 || !online_ || queued_bytes_ + packet.size() > kMaxQueuedBytes) return;
    queued_bytes_ += packet.size();
    queue_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

// Can be called more than once. The flag is set before the lock is taken, so a waiter has either
// seen it or is already waiting when notify_all comes; shutdown frees a reader blocked in recv.
// The joins come last, since both threads need these signals to end.
void TcpStreamInterface::stop() {
  stopping_ = true;
  {
    MutexLock lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  for (std::thread* t : {&thread_, &writer_}) {
    // A callback may call stop() on the reader thread itself, and a thread cannot join itself.
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

bool TcpStreamInterface::wait_stop(double seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (cv_.wait_until(mutex_, until) == std::cv_status::timeout) return stopping_;
  }
  return true;
}

void TcpStreamInterface::start_writer() { writer_ = std::thread([this] { writer_loop(); }); }

void TcpStreamInterface::writer_loop() {
  MutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && queue_.empty()) cv_.wait(mutex_);
    if (stopping_) return;
    Bytes packet = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= packet.size();
    if (fd_ < 0) continue;
    Bytes frame = hdlc_frame(packet);
    std::size_t done = 0;
    // The lock is held while writing so the socket cannot be closed and its number reused under
    // us; the send timeout bounds how long that can take.
    while (done < frame.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which would
      // end the process by default.
      ssize_t n = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A send timeout lands here too. Part of the frame may already be out, so the stream cannot
      // go on with another frame and is shut down.
      if (n <= 0) {
        ::shutdown(fd_, SHUT_RDWR);  // the reader notices and ends the stream
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
}

// Takes ownership of fd, which must be connected and in blocking mode, and returns when the stream
// has ended. The object must be owned by a shared_ptr, as shared_from_this needs; self also keeps
// it alive for the callbacks.
void TcpStreamInterface::run_stream(int fd) {
  set_stream_options(fd);
  {
    MutexLock lock(mutex_);
    fd_ = fd;
    // stop() may have run before fd_ was set and so found no socket to shut down; this makes the
    // first recv return at once.
    if (stopping_) ::shutdown(fd_, SHUT_RDWR);
  }
  // Set before on_state, so a callback that sends at once is not refused by send().
  online_ = true;
  auto self = shared_from_this();
  log_->write(LOG_VERBOSE, name() + " is up");
  if (callbacks_.on_state) callbacks_.on_state(self, true);
  HdlcDeframer deframer(hw_mtu());
  std::uint8_t buffer[16384];
  auto deliver = [&](Bytes packet) {
    if (callbacks_.on_packet) callbacks_.on_packet(std::move(packet), self);
  };
  while (!stopping_) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    deframer.feed(ByteView(buffer, static_cast<std::size_t>(n)), deliver);
  }
  online_ = false;
  {
    // Closing under the lock keeps the writer from using a number the system may give to another
    // file; clearing the queue keeps old packets off the next connection.
    MutexLock lock(mutex_);
    ::close(fd_);
    fd_ = -1;
    queue_.clear();
    queued_bytes_ = 0;
  }
  log_->write(LOG_VERBOSE, name() + " is down");
  if (callbacks_.on_state) callbacks_.on_state(self, false);
}

TcpClientInterface::TcpClientInterface(std::string name, std::string host, int port, InterfaceCallbacks callbacks,
                                       std::shared_ptr<Log> log, double connect_timeout, int max_reconnect_tries)
    : TcpStreamInterface(std::move(name), std::move(callbacks), std::move(log)),
      host_(std::move(host)),
      port_(port),
      connect_timeout_(connect_timeout),
      max_reconnect_tries_(max_reconnect_tries) {}

// Stops here as well as in the base, because connect_loop uses members of this class that are gone
// by the time the base destructor runs.
TcpClientInterface::~TcpClientInterface() { stop(); }

void TcpClientInterface::start() {
  start_writer();
  thread_ = std::thread([this] { connect_loop(); });
}

// Waits between failed attempts run 1, 2, 4, 5, 5 s, and a connection resets both the delay and
// the failure count. With max_reconnect_tries_ at 2 the third failure in a row ends the loop; a
// negative value sets no limit.
void TcpClientInterface::connect_loop() {
  double delay = 1.0;
  int failures = 0;
  while (!stopping()) {
    int fd = connect_once();
    if (fd >= 0) {
      failures = 0;
      delay = 1.0;
      run_stream(fd);
    } else {
      ++failures;
      log_->write(LOG_VERBOSE, name() + " could not connect to " + host_ + ":" + std::to_string(port_));
      if (max_reconnect_tries_ >= 0 && failures > max_reconnect_tries_) break;
    }
    if (wait_stop(delay)) break;
    delay = std::min(delay * 2, 5.0);
  }
  finished_ = true;
}

// Tries the resolved addresses in turn and returns a connected blocking socket, or -1. The timeout
// applies to each address, so two silent ones at 5 s take about 10 s.
int TcpClientInterface::connect_once() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host_.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || !found) return -1;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  for (addrinfo* a = found; a && !stopping(); a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(connect_timeout_);
      rc = -1;
      while (!stopping() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, 100);
        // The socket also becomes ready when the connection fails, so SO_ERROR decides.
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
          rc = error == 0 ? 0 : -1;
          break;
        }
        if (ready < 0 && errno != EINTR) break;
      }
    }
    if (rc == 0) {
      // Back to blocking mode: run_stream would take the EAGAIN of an idle non-blocking socket for
      // the end of the stream.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

TcpSpawnedInterface::TcpSpawnedInterface(std::string name, int fd, InterfaceCallbacks callbacks,
                                         std::shared_ptr<Log> log)
    : TcpStreamInterface(std::move(name), std::move(callbacks), std::move(log)), accepted_fd_(fd) {}

TcpSpawnedInterface::~TcpSpawnedInterface() { stop(); }

void TcpSpawnedInterface::start() {
  start_writer();
  thread_ = std::thread([this] {
    run_stream(accepted_fd_);
    finished_ = true;
  });
}

TcpServerInterface::TcpServerInterface(std::string name, std::string listen_ip, int listen_port,
                                       InterfaceCallbacks callbacks, std::shared_ptr<Log> log)
    : Interface(std::move(name)),
      listen_ip_(std::move(listen_ip)),
      listen_port_(listen_port),
      callbacks_(std::move(callbacks)),
      log_(std::move(log)) {}

TcpServerInterface::~TcpServerInterface() { stop(); }

// Listens on the first resolved address and throws std::runtime_error on failure. listen_fd_ is
// set before the thread starts, since accept_loop reads it.
void TcpServerInterface::start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const char* host = listen_ip_.empty() ? nullptr : listen_ip_.c_str();
  if (::getaddrinfo(host, std::to_string(listen_port_).c_str(), &hints, &found) != 0 || !found) {
    throw std::runtime_error(name() + ": cannot resolve listen address " + listen_ip_);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(name() + ": cannot listen on " + listen_ip_ + ":" + std::to_string(listen_port_) +
                             ": " + reason);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  bound_port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  thread_ = std::thread([this] { accept_loop(); });
}

void TcpServerInterface::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ and reap ended clients even when nobody
    // connects; reaping before accept also frees places under kMaxClients.
    int ready = ::poll(&p, 1, 250);
    reap(false);
    if (ready <= 0) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (peer.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
      port = ntohs(a->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
      port = ntohs(a->sin6_port);
    }
    MutexLock lock(clients_mutex_);
    if (clients_.size() >= kMaxClients) {
      log_->write(LOG_WARNING, name() + " refused a connection: too many clients");
      ::close(fd);
      continue;
    }
    auto client = std::make_shared<TcpSpawnedInterface>(name() + " client " + host + ":" + std::to_string(port), fd,
                                                        callbacks_, log_);
    // The settings are copied and on_spawned is told before start(), so no packet or state change
    // comes from an interface not yet reported.
    client->set_access_code(access_code());
    client->set_bitrate(bitrate());
    clients_.push_back(client);
    if (callbacks_.on_spawned) callbacks_.on_spawned(client);
    client->start();
  }
}

// Picks clients under the lock but stops them after releasing it, because stop() joins threads and
// may take a while.
void TcpServerInterface::reap(bool all) {
  std::vector<std::shared_ptr<TcpSpawnedInterface>> done;
  {
    MutexLock lock(clients_mutex_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (all || (*it)->finished()) {
        done.push_back(*it);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : done) client->stop();
}

// The accept thread is joined first, within about 250 ms when idle, so no client can be added
// after reap(true). The listening socket is closed only after that join because the thread polls
// it.
void TcpServerInterface::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  reap(true);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

}  // namespace murelin::rns
