/*
 * Serves files from a local directory over loopback HTTP, reading each file whole and then sending
 * it in pieces that can be slowed or held. The answering threads and the test share two flags
 * under one mutex: holding_ says that an answer reached its half-way point, released_ that holds
 * are over. Neither flag is ever reset, so a host can show one hold and afterwards lets model
 * downloads through.
 */
#include "support/model_host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace murelin::testing {

namespace {

PageServerOptions plain_loopback() {
  PageServerOptions options;
  // Port 0 lets the system choose a free port; url() asks the server which one it got.
  options.listeners = {Listener{"127.0.0.1", 0, false}};
  return options;
}

}  // namespace

ModelHost::ModelHost(Options options) : options_(std::move(options)), server_(plain_loopback()) {
  server_.route("/", [this](Exchange& exchange) { answer(exchange); });
}

// Ends a hold before the members are destroyed, so that an answering thread does not keep waiting
// while the server shuts down.
ModelHost::~ModelHost() { release(); }

std::string ModelHost::url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

bool ModelHost::wait_until_held(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // Stays true once a hold has begun, even after release(); still_held() tells whether it is still
  // going on.
  return changed_.wait_for(guard, timeout, [this] { return holding_; });
}

void ModelHost::release() {
  {
    std::lock_guard guard(lock_);
    released_ = true;
  }
  changed_.notify_all();
}

bool ModelHost::still_held() const {
  std::lock_guard guard(lock_);
  return holding_ && !released_;
}

std::size_t ModelHost::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void ModelHost::answer(Exchange& exchange) {
  const std::string marker = "/resolve/main/";
  const std::string& target = exchange.target();
  const std::size_t at = target.find(marker);
  std::string file = at == std::string::npos ? "" : target.substr(at + marker.size());
  const bool model = file == "onnx/model_quantized.onnx";
  if (model) file = "model.onnx";
  const std::filesystem::path path = std::filesystem::path(options_.files) / file;
  // A target without the marker leaves file empty and answers 404, as does a name containing "..",
  // which could lead out of the directory. These requests are not counted.
  if (file.empty() || file.find("..") != std::string::npos || !std::filesystem::is_regular_file(path)) {
    exchange.reply(Reply{404, "text/plain", "Entry not found", {}});
    return;
  }
  {
    std::lock_guard guard(lock_);
    ++requests_;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  const std::string body = content.str();
  if (!exchange.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n")) {
    return;
  }
  // Pieces of a tenth of a second's worth at the bounded rate.
  const std::size_t piece = options_.bytes_per_second ? std::max<std::size_t>(1, options_.bytes_per_second / 10) : body.size();
  // A body of 1001 bytes is held after 500. Without a hold the mark lies past the end, where sent
  // never gets.
  const std::size_t hold_at = options_.hold_model && model ? body.size() / 2 : body.size() + 1;
  std::size_t sent = 0;
  while (sent < body.size()) {
    if (sent >= hold_at) {
      {
        std::lock_guard guard(lock_);
        holding_ = true;
      }
      changed_.notify_all();
      const auto limit = std::chrono::steady_clock::now() + options_.hold_limit;
      while (true) {
        {
          std::lock_guard guard(lock_);
          // Reaching the limit sets the same flag as release(), so it ends the hold for other
          // answers too. Later pieces pass through this block again and leave at once.
          if (!released_ && std::chrono::steady_clock::now() >= limit) released_ = true;
          if (released_) break;
        }
        if (!exchange.pause(20)) return;
      }
    }
    std::size_t count = std::min(piece, body.size() - sent);
    // Shortens the piece before the mark so that exactly half has been sent when the hold begins.
    if (sent < hold_at) count = std::min(count, hold_at - sent);
    if (!exchange.write(std::string_view(body).substr(sent, count))) return;
    sent += count;
    // At 50000 bytes a second, 5000 go out between pauses of 100 ms; no pause follows the last
    // piece.
    if (options_.bytes_per_second && sent < body.size() && !exchange.pause(100)) return;
  }
}

}  // namespace murelin::testing
