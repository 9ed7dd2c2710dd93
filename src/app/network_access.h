// Start-up of network access (the HTTPS listener for the user's other devices) and the
// password command. Network access is off unless `--listen ADDRESS:PORT` or the setting
// listen_address names an address; it cannot start without a password.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "web/gateway.h"
#include "web/network_gate.h"
#include "web/tls_certificate.h"

namespace murelin::app {

struct NetworkAccess {
  std::string host;  // as given, without brackets
  int port = 0;
  gateway::CertificateFiles files;
  std::string fingerprint;                 // SHA-256 of the certificate, "AA:BB:..."
  std::vector<std::string> allowed_hosts;  // what the Host header may name
};

// What the network listener needs, or nullopt when network access is off (listen_option and
// the setting empty). Makes the certificate when needed and stores its fingerprint in the
// settings ("" when off). Throws std::runtime_error with one line for the user when the address
// is malformed, no password is set, or a TLS file is missing or unreadable.
std::optional<NetworkAccess> prepare_network_access(const std::string& listen_option);

// The gate of the network listener: sessions, the password, and bearer_check for API tokens.
std::shared_ptr<gateway::NetworkGate> make_network_gate(const NetworkAccess& access,
                                                        gateway::BearerCheck bearer_check);

// `murelin --set-password`: reads the new password from the terminal without echo (asked
// twice), or one line from standard input when it is not a terminal, stores it and ends every
// session. Returns the exit status: 0, or 1 when it is refused (the old password stays).
int set_password_command();

}  // namespace murelin::app
