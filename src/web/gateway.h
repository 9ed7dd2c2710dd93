// The HTTP gateway: a small HTTP/1.0 server on the loopback address that turns each browser
// request into a request map, hands it to the dispatch entry, and writes the response map back
// with the gateway's own security headers.
//
// One thread serves every connection and dispatches one request at a time, in the order the
// requests arrive: connections are all accepted and read side by side, so a client that
// connects and sends nothing (browsers open such speculative connections) holds no one up, and
// is closed when its read limit runs out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "web/messages.h"

namespace murelin::gateway {
class NetworkGate;
struct CertificateFiles;
}  // namespace murelin::gateway

namespace murelin::gateway {

// The port the server listens on: 8080 until start-up sets it to the chosen port.
extern std::atomic<int> GATEWAY_PORT;

struct GatewayState {
  // The dispatch entry; set once before the server serves its first request.
  static std::function<Response(const Request&)> local_dispatch;
};

struct ServerLimits {
  std::chrono::milliseconds read_timeout{10000};   // a request must arrive whole within this
  std::chrono::milliseconds write_timeout{10000};  // a response must be taken within this
  std::size_t max_body = 16 * 1024 * 1024;         // larger bodies are answered 413
  // File uploads may be larger: a request to upload_path may carry up to max_upload_body bytes.
  // The body is held in memory while it is read and parsed, so the limit stays finite.
  std::string upload_path = "/import/file";
  std::size_t max_upload_body = 256 * 1024 * 1024;
  std::size_t max_header = 64 * 1024;              // larger request heads are answered 431
  std::size_t max_connections = 256;               // further connections are closed at once
};

class HttpServer {
 public:
  // Creates the listening socket on address:port (address reuse on) on the calling thread.
  // Throws std::system_error when it cannot be bound. Port 0 picks a free port.
  HttpServer(const std::string& address, int port, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port actually bound.
  int port() const;
  // Opens the HTTPS listener for other devices on address (an IP literal or a host name, which
  // is resolved) and port, served by serve_forever beside the loopback listener, on the same
  // thread. Creates the socket and loads the certificate on the calling thread; throws
  // std::runtime_error with a clear text when either fails. Call before serve_forever.
  void add_network_listener(const std::string& address, int port, const CertificateFiles& files,
                            std::shared_ptr<NetworkGate> gate);
  // The port the network listener bound (0 without one).
  int network_port() const;
  // Serves connections until stop() is called; run it on the server thread.
  void serve_forever();
  // Makes serve_forever return (from any thread).
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murelin::gateway
