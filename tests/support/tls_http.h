// A raw HTTPS client for tests of the network listener: connects to an IPv4 address and port
// (from whatever network namespace the calling thread is in), makes a TLS handshake without
// checking the certificate (tests compare its fingerprint instead), sends exact bytes and reads
// replies. Failures to connect throw std::runtime_error; a failed handshake is reported.
#pragma once

#include <chrono>
#include <string>

#include "support/raw_http.h"

namespace murelin::testing {

class TlsConnection {
 public:
  TlsConnection(const std::string& address, int port);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // False when the server refused the handshake; *why says how.
  bool handshake(std::string* why = nullptr);
  // The negotiated protocol ("TLSv1.3") and the SHA-256 fingerprint of the server's
  // certificate ("AA:BB:..."), after a handshake.
  std::string protocol() const;
  std::string peer_fingerprint() const;
  void send(const std::string& bytes);
  // Reads one reply whose length its Content-Length gives (or until close or timeout).
  RawReply read_reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  // Limits the TLS versions offered (e.g. TLS1_1_VERSION), before the handshake.
  void set_max_version(int version);
  // Checks the certificate at the handshake as a browser does, trusting only the authorities
  // in authority_pem and expecting name (a host name or an IP address) in it: a certificate
  // that fails makes the handshake fail. Before the handshake.
  void verify_with(const std::string& authority_pem, const std::string& name);

 private:
  int fd_ = -1;
  void* context_ = nullptr;  // SSL_CTX
  void* ssl_ = nullptr;      // SSL
  std::string pending_;      // bytes read past the last reply
};

// One request on a fresh connection, "Connection: close" added by the caller when wanted.
RawReply tls_request(const std::string& address, int port, const std::string& request);

}  // namespace murelin::testing
