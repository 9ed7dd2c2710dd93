// A throw-away certificate authority for the test page server: a P-256 key and a self-signed CA
// certificate valid from yesterday to two days from now, which signs server certificates for the
// names and addresses a test serves. The fetcher is told to trust it through SSL_CERT_FILE, so
// certificate checks stay on in every test.
//
// Not thread-safe; each object owns its OpenSSL keys and certificates. Failures throw
// std::runtime_error.
#pragma once

#include <memory>
#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace murelin::testing {

// A key with its certificate.
struct KeyAndCertificate {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
};

class TestCertificateAuthority {
 public:
  // A new authority.
  TestCertificateAuthority();
  // The authority saved by save() in directory (ca.pem and ca-key.pem).
  static TestCertificateAuthority load(const std::string& directory);

  // Writes ca.pem (the certificate, for SSL_CERT_FILE) and ca-key.pem into directory.
  void save(const std::string& directory) const;
  // Writes only the certificate, as PEM, to file.
  void write_certificate(const std::string& file) const;

  // A server certificate for the DNS names and IP addresses given, signed by this authority.
  KeyAndCertificate issue(const std::vector<std::string>& names, const std::vector<std::string>& addresses) const;

 private:
  explicit TestCertificateAuthority(KeyAndCertificate own) : own_(std::move(own)) {}
  KeyAndCertificate own_;
};

}  // namespace murelin::testing
