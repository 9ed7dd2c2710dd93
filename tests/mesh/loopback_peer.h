// A peer on loopback for client tests: a server stack whose "murelin"/"server" destination
// answers requests with a handler the test chooses, and a client stack connected to it over TCP
// on 127.0.0.1. Nothing leaves the machine. Header-only, so the mesh and the page tests share it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

#include "mesh/rns/bytes.h"
#include "mesh/rns/reticulum.h"
#include "support/temp_home.h"
#include "web/json.h"
#include "web/messages.h"

namespace murelin::testing {

inline int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A configuration directory whose [interfaces] section holds only interfaces_text.
inline std::filesystem::path stack_config_dir(const std::string& interfaces_text) {
  std::filesystem::path dir = make_temp_dir();
  std::ofstream(dir / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
                                << "[logging]\n  loglevel = 1\n\n[interfaces]\n"
                                << interfaces_text;
  return dir;
}

// The answer of a peer that shares: status 200 and the JSON text of document.
inline Value json_answer(const Value& document, int status = 200) {
  Response response;
  response.status = status;
  response.content_type = "application/json";
  response.body = to_json(document);
  return response.to_value();
}

class LoopbackPeer {
 public:
  explicit LoopbackPeer(rns::RequestHandler handler) {
    const int port = free_loopback_port();
    server_ = std::make_shared<rns::Reticulum>(
        stack_config_dir("  [[Peer Server]]\n    type = TCPServerInterface\n    enabled = yes\n"
                         "    listen_ip = 127.0.0.1\n    listen_port = " +
                         std::to_string(port) + "\n"));
    destination_ = server_->inbound_destination(rns::Identity::generate(), "murelin", {"server"});
    server_->register_request_handler(destination_, "/murelin", std::move(handler), rns::RequestPolicy::ALLOW_ALL);
    client_ = std::make_shared<rns::Reticulum>(
        stack_config_dir("  [[Peer Client]]\n    type = TCPClientInterface\n    enabled = yes\n"
                         "    target_host = 127.0.0.1\n    target_port = " +
                         std::to_string(port) + "\n"));
    // Announced once the client is connected, so the client learns the path at once.
    for (int i = 0; i < 500 && server_->interfaces().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    server_->announce(destination_);
    for (int i = 0; i < 500 && !client_->has_path(destination_->hash()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!client_->has_path(destination_->hash())) throw std::runtime_error("the loopback peer was not announced");
  }

  std::shared_ptr<rns::Reticulum> client() const { return client_; }
  rns::Reticulum& server() const { return *server_; }
  const std::shared_ptr<rns::Destination>& destination() const { return destination_; }
  // The peer's destination hash as 32 lower-case hex characters.
  std::string hash_hex() const { return rns::to_hex(destination_->hash()); }

 private:
  std::shared_ptr<rns::Reticulum> server_;
  std::shared_ptr<rns::Destination> destination_;
  std::shared_ptr<rns::Reticulum> client_;
};

// A loopback peer whose answer the test sets and which records the request maps it receives.
class ScriptedPeer {
 public:
  ScriptedPeer()
      : state_(std::make_shared<State>()),
        peer_([state = state_](const std::string&, const Value& data, const rns::Bytes&, const rns::Bytes&,
                               const std::optional<rns::Identity>&, double) {
          std::lock_guard lock(state->mutex);
          state->requests.push_back(data);
          return state->answer;
        }) {}

  // The response map sent for every later request.
  void answer_with(Value answer) {
    std::lock_guard lock(state_->mutex);
    state_->answer = std::move(answer);
  }
  // A sharing peer's answer: status 200 with document as JSON.
  void share(const Value& document) { answer_with(json_answer(document)); }
  std::vector<Value> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // The "since" of the last request, or "" when it had none.
  std::string last_since() const {
    auto all = requests();
    if (all.empty()) return "";
    const Value* query = all.back().get("query");
    const Value* since = query ? query->get("since") : nullptr;
    return since && since->is_list() && !since->as_list().empty() ? since->as_list()[0].as_text() : "";
  }
  std::shared_ptr<rns::Reticulum> client() const { return peer_.client(); }
  std::string hash_hex() const { return peer_.hash_hex(); }

 private:
  struct State {
    std::mutex mutex;
    Value answer;
    std::vector<Value> requests;
  };
  std::shared_ptr<State> state_;
  LoopbackPeer peer_;
};

}  // namespace murelin::testing
