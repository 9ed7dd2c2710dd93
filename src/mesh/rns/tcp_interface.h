// TCP interfaces in the reference's manner: packets framed with HDLC on a plain TCP stream.
// TcpClientInterface connects to target_host:target_port and reconnects after a loss, waiting a
// little longer after each failed attempt (1 s, doubling, at most 5 s, the reference's fixed
// interval). TcpServerInterface listens and turns every accepted connection into an interface of
// its own, reported through on_spawned and gone when the peer disconnects.
#pragma once

#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "mesh/rns/interface.h"
#include "mesh/rns/log.h"

namespace murelin::rns {

inline constexpr std::size_t TCP_HW_MTU = 8192;

// One TCP stream: a reader thread that deframes packets and a writer thread that drains the send
// queue. Base of the client and of the connections a server accepts.
class TcpStreamInterface : public Interface {
 public:
  TcpStreamInterface(std::string name, InterfaceCallbacks callbacks, std::shared_ptr<Log> log, bool outgoing = true);
  ~TcpStreamInterface() override;

  bool online() const override { return online_.load(); }
  std::size_t hw_mtu() const override { return TCP_HW_MTU; }
  void send(Bytes packet) override;
  void stop() override;
  // True once the stream has ended for good (used by servers to reap connections).
  bool finished() const { return finished_.load(); }

 protected:
  // Runs the stream on a connected socket until it ends; closes the socket.
  void run_stream(int fd);
  void start_writer();
  bool stopping() const { return stopping_.load(); }
  // Sleeps up to seconds, returning early (true) when stop() is called.
  bool wait_stop(double seconds);

  InterfaceCallbacks callbacks_;
  std::shared_ptr<Log> log_;
  std::atomic<bool> finished_{false};
  std::thread thread_;

 private:
  void writer_loop();

  std::atomic<bool> online_{false};
  std::atomic<bool> stopping_{false};
  Mutex mutex_;
  CondVar cv_;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::deque<Bytes> queue_ GUARDED_BY(mutex_);
  std::size_t queued_bytes_ GUARDED_BY(mutex_) = 0;
  std::thread writer_;
};

class TcpClientInterface : public TcpStreamInterface {
 public:
  // max_reconnect_tries < 0: for ever.
  TcpClientInterface(std::string name, std::string host, int port, InterfaceCallbacks callbacks,
                     std::shared_ptr<Log> log, double connect_timeout = 5.0, int max_reconnect_tries = -1);
  ~TcpClientInterface() override;
  void start() override;

 private:
  void connect_loop();
  int connect_once();

  std::string host_;
  int port_;
  double connect_timeout_;
  int max_reconnect_tries_;
};

// A connection accepted by a TcpServerInterface.
class TcpSpawnedInterface : public TcpStreamInterface {
 public:
  TcpSpawnedInterface(std::string name, int fd, InterfaceCallbacks callbacks, std::shared_ptr<Log> log);
  ~TcpSpawnedInterface() override;
  bool transient() const override { return true; }
  void start() override;

 private:
  int accepted_fd_;
};

class TcpServerInterface : public Interface {
 public:
  // Throws std::runtime_error at start() when it cannot listen on listen_ip:listen_port.
  TcpServerInterface(std::string name, std::string listen_ip, int listen_port, InterfaceCallbacks callbacks,
                     std::shared_ptr<Log> log);
  ~TcpServerInterface() override;

  // The server itself carries nothing; its accepted connections do.
  bool online() const override { return false; }
  std::size_t hw_mtu() const override { return TCP_HW_MTU; }
  void send(Bytes) override {}
  void start() override;
  void stop() override;
  // The port actually listened on (useful when 0 was configured).
  int port() const { return bound_port_.load(); }

 private:
  void accept_loop();
  void reap(bool all);

  static constexpr std::size_t kMaxClients = 64;
  std::string listen_ip_;
  int listen_port_;
  InterfaceCallbacks callbacks_;
  std::shared_ptr<Log> log_;
  int listen_fd_ = -1;
  std::atomic<int> bound_port_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Mutex clients_mutex_;
  std::vector<std::shared_ptr<TcpSpawnedInterface>> clients_ GUARDED_BY(clients_mutex_);
};

}  // namespace murelin::rns
