#include "web/tls_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "base/text.h"

namespace murelin::gateway {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

constexpr long TWO_YEARS_SECONDS = 2L * 365 * 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// An IP address literal as the bytes an iPAddress name holds, or "" for a host name.
std::string address_bytes(const std::string& name) {
  unsigned char buffer[16];
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(bare.c_str());
  if (parsed == nullptr) return "";
  const int length = ASN1_STRING_length(parsed);
  std::copy_n(ASN1_STRING_get0_data(parsed), std::min(length, 16), buffer);
  ASN1_OCTET_STRING_free(parsed);
  return std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(std::min(length, 16)));
}

Certificate read_certificate(const std::filesystem::path& file) {
  Bio bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) fail("cannot read the TLS certificate " + file.string());
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("the TLS certificate " + file.string() + " holds no PEM certificate");
  return certificate;
}

void write_private_file(const std::filesystem::path& file, const std::string& text) {
  // Made with mode 0600 from the start: the key is never readable by others, not even briefly.
  ::unlink(file.c_str());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write the TLS key " + file.string());
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) {
      ::close(fd);
      fail("cannot write the TLS key " + file.string());
    }
    written += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0600);
  ::close(fd);
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) fail("cannot encode the TLS certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void make_self_signed_certificate(const CertificateFiles& files, const std::vector<std::string>& names) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA P-256 key");
  Certificate certificate(X509_new());
  if (!certificate) fail("cannot make a certificate");
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("secure random source failed");
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get()));
  BN_free(serial_number);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), TWO_YEARS_SECONDS);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  const std::string common_name = names.empty() ? std::string("murelin") : names.front();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Murelin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(certificate.get(), subject);

  Names alternatives(sk_GENERAL_NAME_new_null());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    GENERAL_NAME* entry = GENERAL_NAME_new();
    const std::string bytes = address_bytes(name);
    ASN1_STRING* value = ASN1_STRING_type_new(bytes.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string& data = bytes.empty() ? name : bytes;
    ASN1_STRING_set(value, data.data(), static_cast<int>(data.size()));
    GENERAL_NAME_set0_value(entry, bytes.empty() ? GEN_DNS : GEN_IPADD, value);
    sk_GENERAL_NAME_push(alternatives.get(), entry);
  }
  X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, alternatives.get(), 0, X509V3_ADD_DEFAULT);
  X509V3_CTX context;
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension) {
      X509_add_ext(certificate.get(), extension, -1);
      X509_EXTENSION_free(extension);
    }
  }
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the TLS certificate");

  std::error_code ignored;
  const std::filesystem::path directory = files.certificate.parent_path();
  std::filesystem::create_directories(directory, ignored);
  ::chmod(directory.c_str(), 0700);
  write_private_file(files.key, pem_of([&](BIO* bio) {
                       return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
                     }));
  const std::string certificate_pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); });
  std::ofstream out(files.certificate, std::ios::binary | std::ios::trunc);
  out << certificate_pem;
  if (!out.flush()) fail("cannot write the TLS certificate " + files.certificate.string());
}

CertificateFiles certificate_files(const std::string& cert_setting, const std::string& key_setting,
                                   const std::filesystem::path& tls_dir, const std::vector<std::string>& names) {
  if (!cert_setting.empty() || !key_setting.empty()) {
    if (cert_setting.empty() || key_setting.empty()) {
      fail("tls_cert and tls_key must be set together (the certificate file and its key file)");
    }
    CertificateFiles files{cert_setting, key_setting};
    for (const auto& [what, path] : {std::pair{"certificate", files.certificate}, std::pair{"key", files.key}}) {
      std::ifstream probe(path, std::ios::binary);
      if (!probe || probe.peek() == std::char_traits<char>::eof()) {
        fail(std::string("the TLS ") + what + " file " + path.string() + " is missing or unreadable");
      }
    }
    return files;
  }
  CertificateFiles files{tls_dir / "cert.pem", tls_dir / "key.pem"};
  std::error_code error;
  if (!std::filesystem::exists(files.certificate, error) || !std::filesystem::exists(files.key, error)) {
    make_self_signed_certificate(files, names);
  }
  return files;
}

std::string certificate_fingerprint(const std::filesystem::path& certificate_file) {
  Certificate certificate = read_certificate(certificate_file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) fail("cannot take the certificate's digest");
  std::string out;
  char pair[4];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i > 0) out += ':';
    out += pair;
  }
  return out;
}

std::vector<std::string> certificate_names(const std::filesystem::path& certificate_file) {
  Certificate certificate = read_certificate(certificate_file);
  std::vector<std::string> out;
  Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      out.push_back(ascii_lower(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                                 static_cast<std::size_t>(ASN1_STRING_length(text)))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* bytes = name->d.iPAddress;
      const int length = ASN1_STRING_length(bytes);
      char text[INET6_ADDRSTRLEN] = {};
      if ((length == 4 || length == 16) &&
          inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(bytes), text, sizeof text) != nullptr) {
        out.push_back(ascii_lower(text));
      }
    }
  }
  return out;
}

}  // namespace murelin::gateway
