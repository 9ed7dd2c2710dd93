#include "web/gateway.h"

#include <algorithm>

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <list>
#include <vector>
#include <mutex>

#include "web/body_file.h"
#include "web/gateway_handler.h"
#include "web/http_reply.h"
#include "web/network_listener.h"

namespace murelin::gateway {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::atomic<int> GATEWAY_PORT{8080};
std::function<Response(const Request&)> GatewayState::local_dispatch;

namespace {


// One accepted connection: reads its request while others are read too, then has it handled
// on the server thread and writes the reply. Owned by the shared pointers of its pending
// operations; the server keeps a count only.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerLimits& limits, std::size_t* open_count)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), limits_(limits), open_count_(open_count) {
    ++*open_count_;
    parser_.header_limit(static_cast<std::uint32_t>(limits_.max_header));
    // The parser checks a Content-Length against its limit as it reads the head, so it starts
    // with the larger limit; the head is parsed alone, and then the path decides.
    parser_.body_limit(std::max(limits_.max_body, limits_.max_upload_body));
    parser_.eager(false);
  }
  ~Connection() { --*open_count_; }

  void start() {
    arm_timer(limits_.read_timeout);
    read_more();
  }

 private:
  void arm_timer(std::chrono::milliseconds limit) {
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled
      if (!self->writing_) {
        // The limit may have run out while the server was busy with another request; bytes
        // that arrived meanwhile still count as a client that is talking.
        boost::system::error_code available_error;
        if (self->socket_.available(available_error) > 0 && !available_error) {
          self->arm_timer(self->limits_.read_timeout);
          return;
        }
      }
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void read_more() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               std::size_t n) { self->on_data(ec, n); });
  }

  void on_data(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      // Closed by the client or by the read limit before a whole request arrived.
      timer_.cancel();
      return;
    }
    pending_.append(chunk_.data(), n);
    boost::beast::error_code parse_error;
    while (!parser_.is_done() && consumed_ < pending_.size()) {
      std::size_t used = parser_.put(asio::buffer(pending_.data() + consumed_, pending_.size() - consumed_), parse_error);
      consumed_ += used;
      if (!parse_error && !body_limit_set_ && parser_.is_header_done()) {
        body_limit_set_ = true;
        const std::size_t limit = is_upload_target(parser_.get().target()) ? limits_.max_upload_body : limits_.max_body;
        parser_.body_limit(limit);
        if (parser_.content_length() && *parser_.content_length() > limit) {
          parse_error = http::error::body_limit;
          break;
        }
        parser_.eager(true);
      }
      if (parse_error == http::error::need_more) {
        parse_error = {};
        break;
      }
      if (parse_error || used == 0) break;
    }
    if (consumed_ == pending_.size()) {
      pending_.clear();
      consumed_ = 0;
    }
    if (parse_error == http::error::body_limit) {
      reply_error(413, "Request body too large");
    } else if (parse_error == http::error::header_limit) {
      reply_error(431, "Request header too large");
    } else if (parse_error) {
      reply_error(400, "Bad request syntax");
    } else if (parser_.is_done()) {
      timer_.cancel();
      GatewayHandler handler(parser_.get(), peer_address());
      std::string reply = handler.respond();
      file_ = handler.body_file();
      write(std::move(reply));
    } else {
      read_more();
    }
  }

  void reply_error(int status, const std::string& message) {
    GatewayHandler::log_message(std::to_string(status));
    GatewayHandler::log_message(printable(latin1_to_utf8(first_line())));
    timer_.cancel();
    write(error_reply(status, message));
  }

  std::string first_line() const {
    std::string_view raw(pending_);
    std::size_t end = raw.find('\n');
    std::string_view line = raw.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(line.substr(0, 200));
  }

  void write(std::string reply) {
    writing_ = true;
    reply_ = std::move(reply);
    arm_timer(limits_.write_timeout);
    asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                  std::size_t) {
      if (!ec && self->file_) {
        self->reply_ = std::string();  // the head is sent: its memory goes before the file's pieces
        self->write_file_piece();
        return;
      }
      self->finish();
    });
  }

  std::string peer_address() const {
    boost::system::error_code error;
    const auto peer = socket_.remote_endpoint(error);
    return error ? std::string() : peer.address().to_string();
  }

  // Sends the reply's file a piece at a time, each within the write limit, and then closes.
  // A file that cannot be read ends the connection early: the Content-Length tells the
  // browser the download is not whole.
  void write_file_piece() {
    const std::string_view piece = file_->next_piece();
    if (piece.empty()) {
      finish();
      return;
    }
    arm_timer(limits_.write_timeout);
    asio::async_write(socket_, asio::buffer(piece.data(), piece.size()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) {
                          self->finish();
                        } else {
                          self->write_file_piece();
                        }
                      });
  }

  void finish() {
    file_.reset();
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // True when target names the upload path (its query ignored).
  bool is_upload_target(boost::beast::string_view target) const {
    std::string_view path(target.data(), target.size());
    path = path.substr(0, path.find('?'));
    return !limits_.upload_path.empty() && path == limits_.upload_path;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const ServerLimits& limits_;
  std::size_t* open_count_;
  http::request_parser<http::string_body> parser_;
  bool body_limit_set_ = false;  // the head has been parsed and the body limit chosen
  std::array<char, 16384> chunk_{};
  std::string pending_;
  std::size_t consumed_ = 0;
  std::string reply_;
  std::shared_ptr<BodyFile> file_;    // sent after reply_, when the response names one
  bool writing_ = false;
};

}  // namespace

struct HttpServer::Impl {
  // Declared before the io context: pending connections are destroyed with it and still
  // count themselves out of open_connections.
  ServerLimits limits;
  std::size_t open_connections = 0;  // touched only on the server thread
  std::size_t network_connections = 0;  // likewise, for the HTTPS listener
  std::shared_ptr<asio::ssl::context> tls;
  std::shared_ptr<NetworkGate> gate;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  // The HTTPS listener for other devices, when there is one.
  std::unique_ptr<tcp::acceptor> network_acceptor;

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        if (open_connections >= limits.max_connections) {
          boost::system::error_code ignored;
          socket.close(ignored);
        } else {
          std::make_shared<Connection>(std::move(socket), limits, &open_connections)->start();
        }
      }
      accept();
    });
  }
};

HttpServer::HttpServer(const std::string& address, int port, ServerLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  tcp::endpoint endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

int HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::add_network_listener(const std::string& address, int port, const CertificateFiles& files,
                                      std::shared_ptr<NetworkGate> gate) {
  impl_->tls = make_tls_context(files);
  impl_->gate = std::move(gate);
  tcp::endpoint endpoint;
  boost::system::error_code error;
  const auto literal = asio::ip::make_address(address, error);
  if (!error) {
    endpoint = tcp::endpoint(literal, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl_->io);
    auto results = resolver.resolve(address, std::to_string(port), error);
    if (error || results.empty()) throw std::runtime_error("cannot resolve the listen address " + address);
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  try {
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " + failure.what());
  }
  impl_->network_acceptor = std::move(acceptor);
}

int HttpServer::network_port() const {
  return impl_->network_acceptor ? impl_->network_acceptor->local_endpoint().port() : 0;
}

void HttpServer::serve_forever() {
  impl_->accept();
  if (impl_->network_acceptor) {
    accept_network_connections(*impl_->network_acceptor, impl_->tls, impl_->gate, impl_->limits,
                               &impl_->network_connections);
  }
  impl_->io.run();
}

void HttpServer::stop() { impl_->io.stop(); }

}  // namespace murelin::gateway
