// The HTTPS listener of the network gateway: TLS 1.2 and 1.3 only, HTTP/1.1 with kept-alive
// connections, every request through the NetworkGate. It runs on the HTTP server thread, in the
// same io_context as the loopback listener, so dispatches stay one at a time; only the
// sign-in's password check runs elsewhere (web/password_worker.h).
//
// A client that does not start with a TLS handshake (plain HTTP) gets no page: the connection
// is closed. A Host that does not name the listener, or a target in absolute form naming
// another host, gets 421 with no page.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <memory>

#include "web/gateway.h"
#include "web/network_gate.h"
#include "web/tls_certificate.h"

namespace murelin::gateway {

// A server TLS context for files: TLS 1.2 and 1.3 only. Throws std::runtime_error with a clear
// text when the certificate or key cannot be loaded or do not match.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const CertificateFiles& files);

// Accepts connections on acceptor (already listening) for ever, serving each over TLS through
// gate. open_count counts the open connections (touched on the io thread only).
void accept_network_connections(boost::asio::ip::tcp::acceptor& acceptor,
                                std::shared_ptr<boost::asio::ssl::context> tls, std::shared_ptr<NetworkGate> gate,
                                const ServerLimits& limits, std::size_t* open_count);

}  // namespace murelin::gateway
