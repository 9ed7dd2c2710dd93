// Resident memory of the process while GET /export/backup.db sends a copy of a large database
// through the whole gateway: the peak during the download, above the resident size when idle
// just before it (target: at most 32 MB above idle for a 200 MB database).
//
// The database is filled with readable copies of incompressible bytes (no full-text indexing, so
// it is quick to make), the pool is emptied, and the download is read by a client on loopback
// while another thread samples VmRSS every millisecond.
//
// Usage: bench_backup_download [database size in MB (default 200)]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pages/routes.h"
#include "store/db.h"
#include "web/gateway.h"

namespace {

using Clock = std::chrono::steady_clock;

// The resident set size of this process in KiB.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void fill_database(long megabytes) {
  constexpr std::size_t COPY_BYTES = 100 * 1024;
  std::mt19937_64 random(31);
  std::vector<std::uint64_t> words(COPY_BYTES / 8);
  murelin::db::PooledConnection db = murelin::db::get_db();
  db->exec("BEGIN");
  for (long i = 0; i < megabytes * 1024 * 1024 / static_cast<long>(COPY_BYTES); ++i) {
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'T', 'b')", "https://p.test/" + std::to_string(i));
    for (auto& word : words) word = random();
    auto insert = db->prepare("INSERT INTO readable_copies (page_id, html) VALUES (?, ?)");
    insert.bind(1, db->last_insert_rowid());
    insert.bind_blob(2, words.data(), COPY_BYTES);
    insert.run();
  }
  db->commit();
  db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// GETs the backup and reads it to the end in small pieces; returns the body's bytes and sets
// *header to the reply's head.
std::size_t download(int port, std::string* header) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  const std::string request = "GET /export/backup.db HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::size_t total = 0;
  bool in_body = false;
  char buffer[16384];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    if (!in_body) {
      header->append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = header->find("\r\n\r\n");
      if (end != std::string::npos) {
        in_body = true;
        total += header->size() - end - 4;
        header->resize(end);
      }
    } else {
      total += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
  char home_template[] = "/tmp/murelin-bench-XXXXXX";
  const std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  murelin::db::init_db();
  fill_database(megabytes);
  murelin::db::clear_pool();
  const auto database_bytes = std::filesystem::file_size(murelin::database_path());

  murelin::gateway::GatewayState::local_dispatch = murelin::handlers::dispatch_page_request;
  murelin::gateway::HttpServer server("127.0.0.1", 0);
  murelin::gateway::GATEWAY_PORT = server.port();
  std::thread serving([&] { server.serve_forever(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = resident_kib();

  std::atomic<bool> done{false};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      const long now = resident_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::string header;
  const auto start = Clock::now();
  const std::size_t body = download(server.port(), &header);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();

  const bool whole = header.rfind("HTTP/1.0 200", 0) == 0 &&
                     header.find("Content-Length: " + std::to_string(body)) != std::string::npos;
  std::printf("database: %.1f MB; download: %.1f MB in %.2f s (%s: %s)\n", database_bytes / 1e6, body / 1e6, seconds,
              whole ? "whole, length as announced" : "NOT WHOLE", header.substr(0, header.find('\r')).c_str());
  std::printf("resident: idle %.1f MB, peak during download %.1f MB, above idle %.1f MB (target: at most 32 MB)\n",
              idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);
  std::fflush(stdout);
  server.stop();
  serving.join();
  std::filesystem::remove_all(home);
  return whole ? 0 : 1;
}
