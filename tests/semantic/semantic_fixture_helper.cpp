/*
 * Prepares the ground for the semantic tests: generated model files copied into place, cleared
 * sessions and index, bare page rows, a loopback HTTP server and scoped environment variables. The
 * fixture resets the state before a test and again after it, so what one test loads does not reach
 * the next.
 */
#include "semantic/semantic_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "semantic/embeddings.h"
#include "semantic/testing.h"
#include "store/db.h"

namespace fs = std::filesystem;

namespace murelin::testing {

// Generates the models once for each extra_layers value. The lock is held throughout, so a second
// caller waits instead of generating them again, and a failure stores nothing, so the next call
// retries. The returned reference stays valid because std::map does not move its entries.
const std::string& fixture_models_dir(int extra_layers) {
  static std::mutex lock;
  static std::map<int, std::string> made;
  std::lock_guard guard(lock);
  auto it = made.find(extra_layers);
  if (it != made.end()) return it->second;
  std::string dir = make_temp_dir();
  std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + dir;
  if (extra_layers > 0) command += " --layers " + std::to_string(extra_layers);
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("Cannot generate the fixture models (needs Debian's python3-onnx and python3-numpy)");
  }
  return made.emplace(extra_layers, dir).first->second;
}

// Takes a flat directory, as copy_file fails on a subdirectory. Overwriting lets a test put good
// files back over broken ones.
static void copy_dir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
  }
}

void install_embedder() { copy_dir(fs::path(fixture_models_dir()) / "embedder", embeddings::model_dir()); }

void install_reranker() { copy_dir(fs::path(fixture_models_dir()) / "cross-encoder", embeddings::reranker_dir()); }

void reset_semantic_state() {
  embeddings::_reset_session_for_testing();
  embeddings::_reset_reranker_for_testing();
  embeddings::_clear_index_for_testing();
}

SemanticTest::SemanticTest() {
  reset_semantic_state();
  install_embedder();
}

SemanticTest::~SemanticTest() { reset_semantic_state(); }

std::int64_t insert_page(const std::string& url, const std::string& title, const std::string& body) {
  auto db = db::get_db();
  db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", url, title, body);
  // SQLite keeps this id per connection, so it must be read on the one that did the insert.
  return db->last_insert_rowid();
}

LoopbackServer::LoopbackServer(std::function<std::string(const std::string& path)> handler)
    : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname reports below.
  addr.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("Cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve uses listener_ at once.
  thread_ = std::thread([this] { serve(); });
}

// The listener is closed only after the join, as serve may still be polling it. An idle loop
// notices stop_ within about 50 ms.
LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::string head;
    char buf[4096];
    // Reads up to the blank line that ends the request head. Silence for two seconds or a closed
    // connection ends the wait, and the handler then gets whatever path can be found, or an empty
    // one.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    auto first_space = head.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4.
    auto second_space = head.find(' ', first_space + 1);
    if (first_space != std::string::npos && second_space != std::string::npos) {
      path = head.substr(first_space + 1, second_space - first_space - 1);
    }
    std::string response = handler_(path);
    std::size_t sent = 0;
    while (sent < response.size()) {
      // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a departed client into
      // an error here instead of a signal that would end the process.
      ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(client);
  }
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before setenv, which may invalidate the pointer.
  if (old) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // Tells a variable that was unset from one that was set but empty.
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace murelin::testing
