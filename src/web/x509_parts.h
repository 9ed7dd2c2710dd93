// The pieces of OpenSSL certificate making that the listener's certificate and Murelin's own
// certificate authority share: owning pointers, a fresh certificate, subject alternative names,
// extensions by their text form, and writing PEM files (keys with mode 0600 from the start).
// Failures throw std::runtime_error with a text for the user.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace murelin::gateway::x509 {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

[[noreturn]] void fail(const std::string& what);

// An IP address literal (brackets allowed) as the 4 or 16 bytes of an iPAddress name, or ""
// for a host name.
std::string address_bytes(const std::string& name);

// A new ECDSA P-256 key.
Key new_key();

// A version 3 certificate for key: a random positive serial, valid from an hour ago for
// lifetime_seconds, subject O=Murelin and CN=common_name. Issuer and signature are the
// caller's.
Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, long lifetime_seconds);

// The names as general names: IP literals as iPAddress, the rest as dNSName; empty ones skipped.
Names general_names(const std::vector<std::string>& names);

// Adds the extension given in OpenSSL's configuration text ("critical,CA:TRUE"), with issuer
// for the extensions that refer to it (authorityKeyIdentifier).
void add_extension(X509* certificate, X509* issuer, int nid, const char* value);

// The first certificate of a PEM file; throws when there is none.
Certificate read_certificate(const std::filesystem::path& file);
// The private key of a PEM file; throws when there is none.
Key read_key(const std::filesystem::path& file);

// Writes key as PEM to file, created with mode 0600 (an older file is replaced).
void write_key(const std::filesystem::path& file, EVP_PKEY* key);
// Writes certificate as PEM to file.
void write_certificate(const std::filesystem::path& file, X509* certificate);
// Creates directory with its parents and gives it mode 0700.
void make_private_directory(const std::filesystem::path& directory);

}  // namespace murelin::gateway::x509
