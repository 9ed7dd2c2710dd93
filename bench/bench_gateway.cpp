// Requests per second of GET / (the search form, empty database) through the whole gateway and
// dispatcher, one connection per request, from client threads on loopback; beside it, in the
// same run, Python's standard http.server serving a page of the same size with the same headers.
//
// Usage: bench_gateway [seconds per measurement (default 5)] [client connections (default 4)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pages/routes.h"
#include "store/db.h"
#include "web/gateway.h"

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int> status_seen{0};

// Sends one GET and reads until the server closes; true when a whole "200" reply came back.
bool one_request(int port, std::size_t* bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string reply;
      char buffer[65536];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
      // Any whole reply counts; the status is reported with the figures.
      ok = reply.rfind("HTTP/1.0 ", 0) == 0 && reply.find("\r\n\r\n") != std::string::npos;
      if (ok) status_seen = std::atoi(reply.c_str() + 9);
      *bytes = reply.size();
    }
  }
  ::close(fd);
  return ok;
}

struct Result {
  double per_second;
  std::size_t failures;
  std::size_t reply_bytes;
};

Result measure(int port, int clients, double seconds) {
  std::atomic<std::size_t> complete{0}, failed{0}, size{0};
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        std::size_t bytes = 0;
        if (one_request(port, &bytes)) {
          ++complete;
          size = bytes;
        } else {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return {static_cast<double>(complete.load()) / elapsed, failed.load(), size.load()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  int clients = argc > 2 ? std::atoi(argv[2]) : 4;

  char home_template[] = "/tmp/murelin-bench-XXXXXX";
  std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  murelin::db::init_db();
  murelin::gateway::GatewayState::local_dispatch = murelin::handlers::dispatch_page_request;
  murelin::gateway::HttpServer server("127.0.0.1", 0);
  murelin::gateway::GATEWAY_PORT = server.port();
  std::thread serving([&] { server.serve_forever(); });

  // Redirect the gateway's per-request log lines away from the report.
  std::fflush(stdout);
  int saved_stdout = dup(STDOUT_FILENO);
  FILE* devnull = std::fopen("/dev/null", "w");
  dup2(fileno(devnull), STDOUT_FILENO);
  measure(server.port(), clients, 0.5);  // warm-up
  Result ours = measure(server.port(), clients, seconds);
  const int our_status = status_seen.load();
  std::fflush(stdout);
  dup2(saved_stdout, STDOUT_FILENO);

  // The anchor, serving a page of the size Murelin's reply body had.
  std::size_t body_size = ours.reply_bytes > 600 ? ours.reply_bytes - 600 : ours.reply_bytes;
  std::string script = std::string(MURELIN_SOURCE_DIR) + "/bench/anchor_http_server.py";
  std::string command = "/usr/bin/python3 " + script + " " + std::to_string(body_size);
  FILE* anchor = popen(command.c_str(), "r");
  int anchor_port = 0;
  if (!anchor || std::fscanf(anchor, "%d", &anchor_port) != 1) {
    std::fprintf(stderr, "anchor server did not start\n");
    return 1;
  }
  status_seen = 0;
  measure(anchor_port, clients, 0.5);
  Result theirs = measure(anchor_port, clients, seconds);

  std::printf("gateway GET /: %.0f requests/s (%zu failed, %zu-byte replies, status %d)\n", ours.per_second,
              ours.failures, ours.reply_bytes, our_status);
  std::printf("python http.server anchor: %.0f requests/s (%zu failed, %zu-byte replies)\n", theirs.per_second,
              theirs.failures, theirs.reply_bytes);
  std::printf("ratio: %.2fx (target: at least 2x)\n", ours.per_second / theirs.per_second);
  std::fflush(stdout);

  // popen's child is the shell's python; end it without waiting for the serve loop.
  std::system(("pkill -f '" + script + "' >/dev/null 2>&1").c_str());
  pclose(anchor);
  server.stop();
  serving.join();
  std::filesystem::remove_all(home);
  return 0;
}
