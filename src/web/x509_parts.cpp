/*
 * Wraps the OpenSSL calls for making, reading and storing keys and certificates. new_certificate
 * gives an unsigned certificate for a key, add_extension extends it, and the caller signs it
 * before write_certificate stores it. Results travel in owning pointers, and fail turns an error
 * into an exception that frees them on the way out. Keys go through write_private_file, while
 * certificates, being public, are written as ordinary files. address_bytes decides for
 * general_names whether a name is an address or a host name.
 */
#include "web/x509_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace murelin::gateway::x509 {

namespace {

using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void write_private_file(const std::filesystem::path& file, const std::string& text) {
  // Made with mode 0600 from the start: the key is never readable by others, not even briefly.
  ::unlink(file.c_str());
  // O_EXCL insists on a new file, which is why the old one is unlinked first: opening an existing
  // file would keep its old mode, and a symbolic link would be followed.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot write the TLS key " + file.string());
  std::size_t written = 0;
  // write may take only part of the text, so the loop goes on from the first byte not yet written.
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
  // data points into the BIO's own buffer, so the text is copied out before bio is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void fail(const std::string& what) { throw std::runtime_error(what); }

std::string address_bytes(const std::string& name) {
  std::string bare = name;
  // Brackets come off as in a URL host: "[::1]" is parsed as "::1". A bare "[]" is left alone and
  // fails to parse.
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(bare.c_str());
  // Not an address, so a host name; callers rely on the empty result to tell the two apart.
  if (parsed == nullptr) return "";
  const int length = std::min(ASN1_STRING_length(parsed), 16);
  std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(parsed)), static_cast<std::size_t>(length));
  ASN1_OCTET_STRING_free(parsed);
  return out;
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make an ECDSA P-256 key");
  return key;
}

Certificate new_certificate(EVP_PKEY* key, const std::string& common_name, long lifetime_seconds) {
  Certificate certificate(X509_new());
  if (!certificate) fail("cannot make a certificate");
  // Versions count from zero in X.509, so 2 means version 3, which extensions require.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("secure random source failed");
  // ASN.1 integers are signed, and the top bit of the first byte would make the number negative:
  // F3 becomes 73.
  serial[0] &= 0x7F;  // a positive serial number
  BIGNUM* serial_number = BN_bin2bn(serial, sizeof serial, nullptr);
  // Writes into the certificate's own serial field, so the BIGNUM remains ours to free.
  BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(certificate.get()));
  BN_free(serial_number);
  // Starting an hour back lets devices whose clocks run slow accept the certificate at once. Both
  // times count from now, so the whole span is lifetime_seconds plus one hour.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), lifetime_seconds);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Murelin"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return certificate;
}

Names general_names(const std::vector<std::string>& names) {
  Names out(sk_GENERAL_NAME_new_null());
  for (const std::string& name : names) {
    if (name.empty()) continue;
    GENERAL_NAME* entry = GENERAL_NAME_new();
    const std::string bytes = address_bytes(name);
    ASN1_STRING* value = ASN1_STRING_type_new(bytes.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string& data = bytes.empty() ? name : bytes;
    ASN1_STRING_set(value, data.data(), static_cast<int>(data.size()));
    // The set0 call hands value over to entry, and the push below hands entry to the list, so
    // freeing the list frees them all.
    GENERAL_NAME_set0_value(entry, bytes.empty() ? GEN_DNS : GEN_IPADD, value);
    sk_GENERAL_NAME_push(out.get(), entry);
  }
  return out;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) fail(std::string("cannot add the certificate extension ") + value);
  // X509_add_ext stores a copy, appended at the end for -1, so the extension made here is still
  // ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

Certificate read_certificate(const std::filesystem::path& file) {
  Bio bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) fail("cannot read the TLS certificate " + file.string());
  Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) fail("the TLS certificate " + file.string() + " holds no PEM certificate");
  return certificate;
}

Key read_key(const std::filesystem::path& file) {
  Bio bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) fail("cannot read the TLS key " + file.string());
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("the TLS key " + file.string() + " holds no PEM private key");
  return key;
}

void write_key(const std::filesystem::path& file, EVP_PKEY* key) {
  // No cipher or passphrase is passed, so the PEM text is not encrypted and the file's mode is
  // what guards the key.
  write_private_file(file, pem_of([&](BIO* bio) {
                       return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
                     }));
}

void write_certificate(const std::filesystem::path& file, X509* certificate) {
  // Encoded before the file is opened, because trunc empties it: a failed encoding leaves the old
  // certificate in place.
  const std::string pem = pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); });
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << pem;
  // Flushed here because the destructor would swallow a write error, such as a full disk.
  if (!out.flush()) fail("cannot write the TLS certificate " + file.string());
}

void make_private_directory(const std::filesystem::path& directory) {
  std::error_code ignored;
  // An error is not reported here. The mode below is also set on a folder that already existed,
  // but not on its parents.
  std::filesystem::create_directories(directory, ignored);
  ::chmod(directory.c_str(), 0700);
}

}  // namespace murelin::gateway::x509
