// The certificate of the network listener: one signed by Murelin's own certificate authority
// (web/certificate_authority.h), made at the first start with network access (ECDSA P-256,
// two years, the names and addresses it answers to as subject alternative names, key file mode
// 0600), or the user's own files; and the SHA-256 fingerprint that a phone's certificate
// warning can be checked against.
//
// Failures throw std::runtime_error with a text for the user. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace murelin::gateway {

// The generated files' names inside the TLS folder.
inline constexpr const char* CERTIFICATE_FILE = "cert.pem";
inline constexpr const char* KEY_FILE = "key.pem";
inline constexpr const char* AUTHORITY_FILE = "ca.pem";
inline constexpr const char* AUTHORITY_KEY_FILE = "ca-key.pem";

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM
  std::filesystem::path key;          // PEM
  std::filesystem::path authority;    // PEM of the authority that signed certificate; "" for the user's own files
  std::string notice;                 // one line for the user when files were replaced, else ""
};

// The files to use: the user's own when both paths are given, else the generated ones in
// tls_dir. The authority (ca.pem, ca-key.pem) is made when missing, or when it may not sign for
// one of names. The listener's pair (cert.pem, key.pem) is made anew, signed by the authority,
// when missing, not signed by it (a self-signed one of an earlier version) or lacking one of
// names; notice then says so when devices must trust anew. names must not be empty. Throws when
// a given file is missing or unreadable, or when only one of the two is given.
CertificateFiles certificate_files(const std::string& cert_setting, const std::string& key_setting,
                                   const std::filesystem::path& tls_dir, const std::vector<std::string>& names);

// The SHA-256 fingerprint of the (first) certificate in a PEM file: 32 upper-case hex pairs
// separated by ":".
std::string certificate_fingerprint(const std::filesystem::path& certificate);

// The DNS names and IP addresses in the certificate's subject alternative names, lower-case.
std::vector<std::string> certificate_names(const std::filesystem::path& certificate);

}  // namespace murelin::gateway
