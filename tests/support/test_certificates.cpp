/*
 * Builds P-256 keys and X.509 certificates in memory with OpenSSL, and moves the authority to and
 * from PEM files. The authority's own certificate and the ones it issues take the same path:
 * new_key, new_certificate, an issuer name, extensions, and sign last, because the signature
 * covers everything set before it. issue signs with the key in own_, whether that was generated or
 * loaded.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace murelin::testing {
namespace {

std::shared_ptr<EVP_PKEY> new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("cannot make a test key");
  return {key, EVP_PKEY_free};
}

void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Some values are computed from the certificates in this context: "hash" from the subject's
  // public key, "keyid:always" from the issuer's key identifier. For a self-signed certificate
  // both are the same object.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("cannot make certificate extension " + value);
  X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for key named common_name, valid from a day ago to two days ahead, not yet signed
// and without an issuer name.
std::shared_ptr<X509> new_certificate(EVP_PKEY* key, const std::string& common_name) {
  std::shared_ptr<X509> certificate(X509_new(), X509_free);
  X509* raw = certificate.get();
  static std::atomic<long> serial{1};  // certificates may be made on several threads at once
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(raw, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial++);
  X509_gmtime_adj(X509_getm_notBefore(raw), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 2 * 24 * 3600);
  X509_set_pubkey(raw, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(raw), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* issuer_key) {
  if (X509_sign(certificate, issuer_key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign a test certificate");
}

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// The returned File closes itself, also when a later PEM call makes the caller throw.
File open_file(const std::string& path, const char* mode) {
  File file(std::fopen(path.c_str(), mode), std::fclose);
  if (!file) throw std::runtime_error("cannot open " + path);
  return file;
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
  own_.key = new_key();
  own_.certificate = new_certificate(own_.key.get(), "Murelin test CA");
  X509* raw = own_.certificate.get();
  // Subject and issuer being the same name is what marks this certificate as self-signed.
  X509_set_issuer_name(raw, X509_get_subject_name(raw));
  add_extension(raw, raw, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(raw, raw, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
  // Issued certificates copy this identifier through "keyid:always", so it must be present before
  // issue can work.
  add_extension(raw, raw, NID_subject_key_identifier, "hash");
  sign(raw, own_.key.get());
}

TestCertificateAuthority TestCertificateAuthority::load(const std::string& directory) {
  KeyAndCertificate own;
  File certificate = open_file(directory + "/ca.pem", "r");
  own.certificate.reset(PEM_read_X509(certificate.get(), nullptr, nullptr, nullptr), X509_free);
  File key = open_file(directory + "/ca-key.pem", "r");
  own.key.reset(PEM_read_PrivateKey(key.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The PEM readers return null on failure, so one check after both reads covers a bad certificate
  // and a bad key.
  if (!own.certificate || !own.key) throw std::runtime_error("cannot read the test CA in " + directory);
  return TestCertificateAuthority(std::move(own));
}

void TestCertificateAuthority::save(const std::string& directory) const {
  write_certificate(directory + "/ca.pem");
  File key = open_file(directory + "/ca-key.pem", "w");
  // The null cipher writes the key unencrypted, which lets load read it without a passphrase.
  if (PEM_write_PrivateKey(key.get(), own_.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the test CA's key");
  }
}

void TestCertificateAuthority::write_certificate(const std::string& file) const {
  File out = open_file(file, "w");
  if (PEM_write_X509(out.get(), own_.certificate.get()) != 1) throw std::runtime_error("cannot write " + file);
}

KeyAndCertificate TestCertificateAuthority::issue(const std::vector<std::string>& names,
                                                  const std::vector<std::string>& addresses) const {
  KeyAndCertificate issued;
  issued.key = new_key();
  const std::string common_name = !names.empty() ? names.front() : !addresses.empty() ? addresses.front() : "test";
  issued.certificate = new_certificate(issued.key.get(), common_name);
  X509* raw = issued.certificate.get();
  X509_set_issuer_name(raw, X509_get_subject_name(own_.certificate.get()));
  std::string alternatives;
  for (const std::string& name : names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : addresses) alternatives += (alternatives.empty() ? "IP:" : ",IP:") + address;
  if (!alternatives.empty()) add_extension(raw, own_.certificate.get(), NID_subject_alt_name, alternatives);
  add_extension(raw, own_.certificate.get(), NID_ext_key_usage, "serverAuth");
  add_extension(raw, own_.certificate.get(), NID_authority_key_identifier, "keyid:always");
  sign(raw, own_.key.get());
  return issued;
}

}  // namespace murelin::testing
