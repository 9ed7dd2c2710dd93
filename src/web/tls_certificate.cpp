/*
 * Settles which certificate and key the listener uses, and reads a fingerprint or the names back
 * from a certificate file. certificate_files either checks the user's two files and returns them,
 * or works through the generated ones in a fixed order: first the authority, then the listener
 * certificate that it signs, so a new authority forces a new certificate. What is on disk is the
 * only state kept between starts. certificate_names also feeds the comparison that decides whether
 * the certificate is remade.
 */
#include "web/tls_certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "base/text.h"
#include "web/certificate_authority.h"
#include "web/x509_parts.h"

namespace murelin::gateway {

using x509::fail;

namespace {

// True when the certificate names exactly names (in any order): a listener certificate is
// remade when the names it should carry change, so that it names nothing it no longer answers.
bool names_exactly(const std::filesystem::path& certificate, const std::vector<std::string>& names) {
  std::vector<std::string> held;
  try {
    held = certificate_names(certificate);
  } catch (const std::runtime_error&) {
    // A certificate that cannot be read counts as naming something else, so the caller replaces
    // it.
    return false;
  }
  const auto key = [](const std::string& name) {
    // Addresses are compared by their bytes because one address has several spellings: "::1" and
    // "[0:0:0:0:0:0:0:1]" give the same 16 bytes. The prefixes keep a host name from ever
    // equalling an address.
    const std::string bytes = x509::address_bytes(name);
    return bytes.empty() ? "dns:" + ascii_lower(name) : "ip:" + bytes;
  };
  std::vector<std::string> wanted_keys, held_keys;
  for (const std::string& name : names) {
    if (!name.empty()) wanted_keys.push_back(key(name));
  }
  for (const std::string& name : held) held_keys.push_back(key(name));
  // Order and repeats must not force a new certificate. std::unique drops only equal neighbours,
  // so each list is sorted first.
  std::sort(wanted_keys.begin(), wanted_keys.end());
  wanted_keys.erase(std::unique(wanted_keys.begin(), wanted_keys.end()), wanted_keys.end());
  std::sort(held_keys.begin(), held_keys.end());
  held_keys.erase(std::unique(held_keys.begin(), held_keys.end()), held_keys.end());
  return wanted_keys == held_keys;
}

}  // namespace

CertificateFiles certificate_files(const std::string& cert_setting, const std::string& key_setting,
                                   const std::filesystem::path& tls_dir, const std::vector<std::string>& names) {
  if (!cert_setting.empty() || !key_setting.empty()) {
    if (cert_setting.empty() || key_setting.empty()) {
      fail("tls_cert and tls_key must be set together (the certificate file and its key file)");
    }
    CertificateFiles files{cert_setting, key_setting, {}, {}};
    for (const auto& [what, path] : {std::pair{"certificate", files.certificate}, std::pair{"key", files.key}}) {
      std::ifstream probe(path, std::ios::binary);
      // Peeking at one byte also catches an empty file, which opens without error. Whether the
      // content is PEM is not looked at here.
      if (!probe || probe.peek() == std::char_traits<char>::eof()) {
        fail(std::string("the TLS ") + what + " file " + path.string() + " is missing or unreadable");
      }
    }
    return files;
  }
  CertificateFiles files{tls_dir / CERTIFICATE_FILE, tls_dir / KEY_FILE, tls_dir / AUTHORITY_FILE, {}};
  const AuthorityFiles authority{files.authority, tls_dir / AUTHORITY_KEY_FILE};
  // With an error code, exists answers false instead of throwing when the folder cannot be
  // searched.
  std::error_code error;
  // Both files must be there, since a certificate without its key cannot sign. This and the next
  // test come before anything is made, because the notices depend on what was there at the start.
  const bool had_authority = std::filesystem::exists(authority.certificate, error) &&
                             std::filesystem::exists(authority.key, error);
  const bool had_certificate =
      std::filesystem::exists(files.certificate, error) && std::filesystem::exists(files.key, error);
  // An authority is made once; only names beyond what it may sign for need a new one, which
  // the devices that trust the old one must then trust anew.
  const bool new_authority = !had_authority || !authority_permits(authority.certificate, names);
  if (new_authority) {
    make_certificate_authority(authority, names);
    if (had_authority) {
      files.notice = "Made a new certificate authority (" + authority.certificate.string() +
                     "): the old one may not sign for " + names.front() + "; trust the new one on your devices";
    }
  }
  // The order matters: the files are opened only when they exist, and a certificate from before a
  // new authority is given up without a look, as that authority cannot have signed it.
  const bool certificate_usable = had_certificate && !new_authority &&
                                  is_signed_by(files.certificate, authority.certificate) &&
                                  names_exactly(files.certificate, names);
  if (!certificate_usable) {
    // Needs had_authority to be false, while the notice above needs it true, so neither overwrites
    // the other. A first start, or a new certificate under the same authority, stays silent.
    if (had_certificate && !had_authority) {
      files.notice = "Replaced the self-signed TLS certificate of an earlier version with one signed by Murelin's "
                     "own certificate authority (" + authority.certificate.string() + "): trust it on your devices";
    }
    make_signed_certificate(files.certificate, files.key, authority, names);
  }
  return files;
}

std::string certificate_fingerprint(const std::filesystem::path& certificate_file) {
  x509::Certificate certificate = x509::read_certificate(certificate_file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) fail("cannot take the certificate's digest");
  std::string out;
  char pair[4];
  // The bytes 0A and FF become "0A:FF". SHA-256 gives 32 bytes, hence 64 digits and 31 colons.
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02X", digest[i]);
    if (i > 0) out += ':';
    out += pair;
  }
  return out;
}

std::vector<std::string> certificate_names(const std::filesystem::path& certificate_file) {
  x509::Certificate certificate = x509::read_certificate(certificate_file);
  std::vector<std::string> out;
  // OpenSSL decodes the extension into a new object, which Names frees. Null means that there is
  // no such extension, and the list stays empty.
  x509::Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate.get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_STRING* text = name->d.dNSName;
      // Built from pointer and length, since an ASN.1 string need not end in a NUL.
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
