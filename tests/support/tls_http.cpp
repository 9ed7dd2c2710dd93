/*
 * Speaks HTTP over TLS on an IPv4 socket, with an OpenSSL context and session for each connection.
 * The constructor only connects TCP; set_max_version and verify_with adjust the session and so
 * must come before handshake, after which send and read_reply carry data. The peer's certificate
 * is not checked unless verify_with was called. read_reply ends a reply at its Content-Length and
 * keeps surplus bytes in pending_ for the next call, so several replies can be read from one
 * connection.
 */
#include "support/tls_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace murelin::testing {

namespace {
SSL_CTX* context_of(void* p) { return static_cast<SSL_CTX*>(p); }
SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }
}  // namespace

TlsConnection::TlsConnection(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only numeric addresses; a host name ends in the exception below.
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1 ||
      ::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
  }
  context_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context_of(context_), SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(context_of(context_));
  SSL_set_fd(ssl_of(ssl_), fd_);
}

TlsConnection::~TlsConnection() {
  if (ssl_) SSL_free(ssl_of(ssl_));
  if (context_) SSL_CTX_free(context_of(context_));
  if (fd_ >= 0) ::close(fd_);
}

// A minimum of 0 means the lowest version the library supports. Security level 0 lifts limits that
// could otherwise keep OpenSSL from offering old protocol versions.
void TlsConnection::set_max_version(int version) {
  SSL_set_min_proto_version(ssl_of(ssl_), 0);
  SSL_set_max_proto_version(ssl_of(ssl_), version);
  SSL_set_security_level(ssl_of(ssl_), 0);
}

void TlsConnection::verify_with(const std::string& authority_pem, const std::string& name) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(authority_pem.data(), static_cast<int>(authority_pem.size()));
  // The text may hold several certificates; each becomes a trusted one. The store keeps its own
  // reference, hence the free.
  while (X509* authority = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, authority);
    X509_free(authority);
  }
  ERR_clear_error();  // the end of the PEM text
  BIO_free(bio);
  SSL_CTX_set_cert_store(context_of(context_), store);  // the context owns it now
  // The session copied the verify mode when it was created, so changing the context's mode now
  // would have no effect on it.
  SSL_set_verify(ssl_of(ssl_), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_of(ssl_));
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) SSL_set1_host(ssl_of(ssl_), name.c_str());
}

bool TlsConnection::handshake(std::string* why) {
  if (SSL_connect(ssl_of(ssl_)) == 1) return true;
  if (why) {
    char text[256];
    // Reports the oldest error in OpenSSL's queue for this thread.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    *why = text;
  }
  return false;
}

std::string TlsConnection::protocol() const { return SSL_get_version(ssl_of(ssl_)); }

// Gives the SHA-256 digest as upper-case hex pairs joined by colons, so bytes 10 and 255 read
// "0A:FF"; empty when the peer sent no certificate.
std::string TlsConnection::peer_fingerprint() const {
  X509* certificate = SSL_get1_peer_certificate(ssl_of(ssl_));
  if (!certificate) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(certificate, EVP_sha256(), digest, &length);
  X509_free(certificate);
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    out += (i ? ":" : "") + std::string(pair);
  }
  return out;
}

void TlsConnection::send(const std::string& bytes) {
  if (!bytes.empty()) SSL_write(ssl_of(ssl_), bytes.data(), static_cast<int>(bytes.size()));
}

RawReply TlsConnection::read_reply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string raw = std::move(pending_);
  pending_.clear();
  bool closed = false;
  char buffer[65536];
  while (true) {
    // Looked at before reading, so a reply already complete in pending_ returns without waiting on
    // the socket.
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      RawReply head = parse_reply(raw.substr(0, head_end + 4));
      const std::string length = head.header("Content-Length");
      // With a 40-byte head, Content-Length 5 and 60 bytes in raw, the first 45 are this reply and
      // the other 15 go to pending_. Without a Content-Length, reading goes on until close or
      // timeout.
      if (!length.empty() && raw.size() >= head_end + 4 + std::stoul(length)) {
        pending_ = raw.substr(head_end + 4 + std::stoul(length));
        raw.resize(head_end + 4 + std::stoul(length));
        break;
      }
    }
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling while some are
    // pending could wait for data that is already here.
    if (SSL_pending(ssl_of(ssl_)) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    }
    const int n = SSL_read(ssl_of(ssl_), buffer, sizeof buffer);
    if (n <= 0) {
      closed = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  RawReply reply = parse_reply(std::move(raw));
  reply.closed = closed;
  return reply;
}

RawReply tls_request(const std::string& address, int port, const std::string& request) {
  TlsConnection connection(address, port);
  std::string why;
  // A failed handshake gives a reply with status 0 and closed set, while a failed TCP connection
  // throws from the constructor.
  if (!connection.handshake(&why)) {
    RawReply failed;
    failed.closed = true;
    return failed;
  }
  connection.send(request);
  return connection.read_reply();
}

}  // namespace murelin::testing
