/*
 * Accepts TLS connections and carries each through handshake, requests, answers and close.
 * make_tls_context prepares certificate and key, and accept_network_connections starts a chain of
 * accepts that makes a TlsConnection for a socket. A connection checks the request's host,
 * converts it through GatewayHandler and gives it to the NetworkGate, whose answer comes back
 * through a callback, at once or later. Pending operations and callbacks hold a shared_ptr to the
 * connection, which keeps it alive until the last is done. The open-connection count is a plain
 * integer shared by the accept chain and the connections, so they must run on one thread.
 */
#include "web/network_listener.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include "web/body_file.h"
#include "web/gateway_handler.h"
#include "web/http_reply.h"

namespace murelin::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// "421 Misdirected Request" without a page: the client named a host this listener does not
// serve (a DNS rebinding attempt, or a mistyped name).
constexpr std::string_view MISDIRECTED =
    "HTTP/1.1 421 Misdirected Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The steps follow one another: start, read_request, on_header, on_request, send, then back to
// read_request or through shutdown to close. Reads and writes do not overlap, which is what lets
// parser_, reply_ and file_ be plain members reused from request to request.
class TlsConnection : public std::enable_shared_from_this<TlsConnection> {
 public:
  // limits and open_count are not owned and must outlive the connection.
  TlsConnection(tcp::socket socket, ssl::context& tls, std::shared_ptr<NetworkGate> gate, const ServerLimits& limits,
                std::size_t* open_count)
      : stream_(beast::tcp_stream(std::move(socket)), tls), gate_(std::move(gate)), limits_(limits),
        open_count_(open_count) {
    // Raised here and lowered in the destructor, so the count follows the object's life and
    // includes connections still in their handshake or waiting for the gate.
    ++*open_count_;
    boost::system::error_code error;
    const auto peer = beast::get_lowest_layer(stream_).socket().remote_endpoint(error);
    // The peer may already be gone; client_address_ then stays empty.
    if (!error) {
      auto address = peer.address();
      // A socket that takes both address families reports an IPv4 client as ::ffff:a.b.c.d. Turned
      // into a.b.c.d, the client has the same spelling in the sign-in limits and sessions however
      // it was accepted.
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      client_address_ = address.to_string();
    }
  }
  ~TlsConnection() { --*open_count_; }

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void start() {
    beast::get_lowest_layer(stream_).expires_after(limits_.read_timeout);
    stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](beast::error_code error) {
      // Plain HTTP, an old TLS version or a client that gives up: no page, just the close.
      if (error) return self->close();
      self->read_request();
    });
  }

 private:
  void read_request() {
    // A Beast parser serves one message, so each request gets a new one. buffer_ stays, as it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.max_header));
    // The path is not known yet, and Beast compares Content-Length with this limit while it parses
    // the header. With max_body at 10 MB and max_upload_body at 100 MB, a 50 MB upload would fail
    // there under the smaller limit. on_header sets the exact one.
    parser_->body_limit(std::max(limits_.max_body, limits_.max_upload_body));
    // One deadline for header and body together, since on_header does not renew it. On a kept-open
    // connection it also bounds the idle wait for the next request.
    beast::get_lowest_layer(stream_).expires_after(limits_.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->on_header(error);
    });
  }

  void on_header(beast::error_code error) {
    if (error) return on_read_error(error);
    const auto target = parser_->get().target();
    std::string_view path(target.data(), target.size());
    // Without a '?' find gives npos and the whole target stays. The path is compared as sent,
    // without decoding, so a percent-encoded spelling of upload_path gets the ordinary limit.
    path = path.substr(0, path.find('?'));
    const std::size_t limit =
        !limits_.upload_path.empty() && path == limits_.upload_path ? limits_.max_upload_body : limits_.max_body;
    // Refuses by the announced length before the body is read. A chunked body announces none and
    // is stopped by the parser's limit during the read below.
    if (parser_->content_length() && *parser_->content_length() > limit) {
      return send(error_reply(413, "Request body too large"), false);
    }
    parser_->body_limit(limit);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code read_error, std::size_t) {
      if (read_error) return self->on_read_error(read_error);
      self->on_request();
    });
  }

  void on_read_error(beast::error_code error) {
    // Error answers are sent with keep_alive false: after a failed read it is unclear where a next
    // request would begin.
    if (error == http::error::body_limit) return send(error_reply(413, "Request body too large"), false);
    if (error == http::error::header_limit) return send(error_reply(431, "Request header too large"), false);
    // The client is gone, has stopped sending or ran out of time, so there is nobody to answer.
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == ssl::error::stream_truncated || error == asio::error::operation_aborted ||
        error == asio::error::connection_reset) {
      return close();
    }
    send(error_reply(400, "Bad request syntax"), false);
  }

  void on_request() {
    // No read or write is pending while the gate works, and a password check may take its time;
    // send sets a new deadline.
    beast::get_lowest_layer(stream_).expires_never();
    const HttpRequest& request = parser_->get();
    auto host = request.find(http::field::host);
    if (host == request.end() || !gate_->host_allowed(std::string_view(host->value().data(), host->value().size()))) {
      return send(std::string(MISDIRECTED), false);
    }
    // A target in absolute form names its host itself, and that is the host the request is for.
    const auto target = request.target();
    if (const auto authority = target_authority(std::string_view(target.data(), target.size()));
        authority && !gate_->host_allowed(*authority)) {
      return send(std::string(MISDIRECTED), false);
    }
    GatewayHandler handler(request, client_address_);
    GatewayHandler::Prepared prepared = handler.prepare();
    if (!prepared.request) return send(prepared.error_reply, false);
    prepared.request->from_network = true;
    // This and the request line are copied into the callbacks, because the answer may come after
    // on_request has returned and handler is gone.
    const bool keep_alive = request.keep_alive();
    const std::string line = handler.request_line();
    auto self = shared_from_this();
    auto reply = [self, keep_alive, line](Response response, NetworkGate::ExtraHeaders extra) {
      GatewayHandler::log_message(line);
      // Set before send, whose completion looks at file_ to see whether more follows.
      self->file_ = response.body_file;
      self->send(GatewayHandler::format_reply(response, extra, keep_alive), keep_alive);
    };
    auto fail = [self, line](const std::string& text) {
      GatewayHandler::log_message("502");
      GatewayHandler::log_message(line);
      self->send(error_reply(502, "Gateway error: " + text), false);
    };
    auto post = [self, fail](std::function<void()> task) {
      // The task runs from the event loop, after the try block around handle has been left, so it
      // needs a handler of its own to turn an exception into a 502.
      asio::post(beast::get_lowest_layer(self->stream_).get_executor(), [task = std::move(task), fail] {
        try {
          task();
        } catch (const std::exception& failure) {
          fail(failure.what());
        }
      });
    };
    try {
      gate_->handle(std::move(*prepared.request), post, reply);
    } catch (const std::exception& failure) {
      fail(failure.what());
    } catch (...) {
      fail("unknown failure");
    }
  }

  // The text moves into reply_ because asio::buffer only points at it and the bytes must stay in
  // place until the write completes. A second send before then would overwrite them.
  void send(std::string reply, bool keep_alive) {
    reply_ = std::move(reply);
    beast::get_lowest_layer(stream_).expires_after(limits_.write_timeout);
    asio::async_write(stream_, asio::buffer(reply_),
                      [self = shared_from_this(), keep_alive](beast::error_code error, std::size_t) {
                        if (error) return self->close();
                        // A file comes before keep_alive: with one, the connection ends after the
                        // last piece even if the client asked to keep it open.
                        if (self->file_) {
                          self->reply_ = std::string();  // the head is sent: its memory goes first
                          return self->send_file_piece();
                        }
                        if (keep_alive) return self->read_request();
                        self->shutdown();
                      });
  }

  // Sends the reply's file a piece at a time, each within the write limit, then ends the
  // connection (a file cut short by a read failure must not leave it open for another request).
  void send_file_piece() {
    // The write below uses the piece in place, so next_piece is called again only after that write
    // completes. An empty piece ends the file.
    const std::string_view piece = file_->next_piece();
    if (piece.empty()) {
      file_.reset();
      return shutdown();
    }
    beast::get_lowest_layer(stream_).expires_after(limits_.write_timeout);
    asio::async_write(stream_, asio::buffer(piece.data(), piece.size()),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        if (error) return self->close();
                        self->send_file_piece();
                      });
  }

  void shutdown() {
    // Gives the peer two seconds for the TLS closing exchange; close follows whether or not it
    // answers.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->close(); });
  }

  void close() {
    // The peer may have closed first, so a failure to shut down changes nothing here.
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  beast::ssl_stream<beast::tcp_stream> stream_;
  std::shared_ptr<NetworkGate> gate_;
  const ServerLimits& limits_;
  std::size_t* open_count_;
  std::string client_address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string reply_;
  std::shared_ptr<BodyFile> file_;  // sent after reply_, when the response names one
};

// Takes one connection, then calls itself for the next. acceptor, limits and open_count are held
// by reference or pointer and must stay alive until the chain ends.
void accept_next(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls, std::shared_ptr<NetworkGate> gate,
                 const ServerLimits& limits, std::size_t* open_count) {
  acceptor.async_accept([&acceptor, tls, gate, &limits, open_count](boost::system::error_code error, tcp::socket socket) {
    // Cancelling or closing the acceptor gives this error, and returning without a new accept is
    // what ends the chain.
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      // With max_connections at 100 and 100 open, the next socket is closed before any handshake.
      // The constructor raises the count at once, so the following accept already sees it.
      if (*open_count >= limits.max_connections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<TlsConnection>(std::move(socket), *tls, gate, limits, open_count)->start();
      }
    }
    accept_next(acceptor, tls, gate, limits, open_count);
  });
}

}  // namespace

// Failures are rethrown with the file's path in the text, so the caller can tell trouble with the
// certificate from trouble with the key.
std::shared_ptr<ssl::context> make_tls_context(const CertificateFiles& files) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  // Makes TLS 1.2 the lowest version; an older client fails its handshake and start closes the
  // connection.
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  try {
    tls->use_certificate_chain_file(files.certificate.string());
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot load the TLS certificate " + files.certificate.string() + ": " + failure.what());
  }
  try {
    tls->use_private_key_file(files.key.string(), ssl::context::pem);
  } catch (const std::exception& failure) {
    throw std::runtime_error("cannot load the TLS key " + files.key.string() + ": " + failure.what());
  }
  // Compares the two once both are loaded, so a pair that does not match is reported here rather
  // than at a client's handshake.
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    throw std::runtime_error("the TLS key " + files.key.string() + " does not belong to the certificate " +
                             files.certificate.string());
  }
  return tls;
}

// Returns at once; connections are taken as the acceptor's executor runs. The chain shares
// ownership of tls and gate, so the caller may let go of its own pointers.
void accept_network_connections(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> tls,
                                std::shared_ptr<NetworkGate> gate, const ServerLimits& limits,
                                std::size_t* open_count) {
  accept_next(acceptor, std::move(tls), std::move(gate), limits, open_count);
}

}  // namespace murelin::gateway
