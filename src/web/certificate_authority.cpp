/*
 * Makes a local certificate authority and the server certificates it signs, and checks whether
 * existing ones still fit. make_certificate_authority() must run first, since
 * make_signed_certificate() reads the authority's certificate and key back from disk. permitted()
 * writes the names into the authority as constraints, and authority_permits() later reads the same
 * extension and matches names against it through subtree_permits(), so the two must agree on the
 * encoding. The files are the only state shared between calls.
 */
#include "web/certificate_authority.h"

#include <algorithm>
#include <stdexcept>

#include "base/text.h"
#include "web/x509_parts.h"

namespace murelin::gateway {

namespace {

// Years of 365 days without leap days: 10 * 31,536,000 = 315,360,000 seconds, which also fits a
// 32-bit long.
constexpr long TEN_YEARS_SECONDS = 10L * 365 * 24 * 60 * 60;
constexpr long TWO_YEARS_SECONDS = 2L * 365 * 24 * 60 * 60;

using Constraints = std::unique_ptr<NAME_CONSTRAINTS, x509::Deleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

// The name a person sees in a device's list of trusted authorities: which machine it is for.
std::string authority_common_name(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!name.empty() && x509::address_bytes(name).empty()) return "Murelin on " + name;
  }
  return names.empty() ? std::string("Murelin") : "Murelin on " + names.front();
}

// An address's network as an iPAddress subtree holds it: the address with the host part
// cleared, then the mask. The local network (/24, /64) rather than the address alone, so that a
// new address from the same router is still this machine's and needs no new authority.
std::string address_range(const std::string& bytes) {
  const std::size_t network_bytes = bytes.size() == 4 ? 3 : 8;
  std::string range = bytes;
  std::string mask(bytes.size(), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i < network_bytes) {
      mask[i] = '\xff';
    } else {
      range[i] = '\0';
    }
  }
  return range + mask;
}

// The permitted subtrees: each host name (which covers the names below it) and each address's
// local network.
Constraints permitted(const std::vector<std::string>& names) {
  Constraints constraints(NAME_CONSTRAINTS_new());
  if (!constraints) x509::fail("cannot make the name constraints");
  constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const std::string& name : names) {
    // An empty DNS subtree would match every host name and undo the restriction.
    if (name.empty()) continue;
    const std::string bytes = x509::address_bytes(name);
    GENERAL_NAME* base = GENERAL_NAME_new();
    ASN1_STRING* value = ASN1_STRING_type_new(bytes.empty() ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
    const std::string data = bytes.empty() ? ascii_lower(name) : address_range(bytes);
    ASN1_STRING_set(value, data.data(), static_cast<int>(data.size()));
    GENERAL_NAME_set0_value(base, bytes.empty() ? GEN_DNS : GEN_IPADD, value);
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    // GENERAL_SUBTREE_new() already allocates a base, which would leak if it were just
    // overwritten. After the push the stack owns the subtree, and constraints frees the lot.
    GENERAL_NAME_free(subtree->base);
    subtree->base = base;
    sk_GENERAL_SUBTREE_push(constraints->permittedSubtrees, subtree);
  }
  return constraints;
}

std::string text_of(const ASN1_STRING* text) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                     static_cast<std::size_t>(ASN1_STRING_length(text)));
}

bool subtree_permits(const GENERAL_NAME* base, const std::string& name) {
  const std::string bytes = x509::address_bytes(name);
  if (bytes.empty()) {
    if (base->type != GEN_DNS) return false;
    const std::string permitted_name = ascii_lower(text_of(base->d.dNSName));
    const std::string wanted = ascii_lower(name);
    return wanted == permitted_name ||
           (wanted.size() > permitted_name.size() && wanted.ends_with("." + permitted_name));
  }
  if (base->type != GEN_IPADD) return false;
  const std::string range = text_of(base->d.iPAddress);
  // A range is address plus mask, so 8 bytes for IPv4 and 32 for IPv6. The check rejects the other
  // family and keeps the index below inside range.
  if (range.size() != 2 * bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if ((bytes[i] & range[bytes.size() + i]) != (range[i] & range[bytes.size() + i])) return false;
  }
  return true;
}

}  // namespace

void make_certificate_authority(const AuthorityFiles& files, const std::vector<std::string>& names) {
  x509::Key key = x509::new_key();
  x509::Certificate certificate = x509::new_certificate(key.get(), authority_common_name(names), TEN_YEARS_SECONDS);
  // Issuer equal to subject, together with signing by its own key below, makes this a self-signed
  // root.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  x509::add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  x509::add_extension(certificate.get(), certificate.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  x509::add_extension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash");
  // Critical: a verifier that cannot read the constraints must refuse the authority rather
  // than let it sign for any site.
  Constraints constraints = permitted(names);
  if (X509_add1_ext_i2d(certificate.get(), NID_name_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    x509::fail("cannot add the name constraints");
  }
  // The signature covers the extensions, so signing comes after the last of them and before
  // anything is written.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) x509::fail("cannot sign the certificate authority");
  x509::make_private_directory(files.certificate.parent_path());
  x509::write_key(files.key, key.get());
  x509::write_certificate(files.certificate, certificate.get());
}

void make_signed_certificate(const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
                             const AuthorityFiles& authority, const std::vector<std::string>& names) {
  x509::Certificate issuer = x509::read_certificate(authority.certificate);
  x509::Key issuer_key = x509::read_key(authority.key);
  x509::Key key = x509::new_key();
  // The common name is no host name (it has a space): verifiers look at the alternative names
  // alone, and the authority's constraints have nothing in it to refuse.
  x509::Certificate certificate = x509::new_certificate(key.get(), "Murelin listener", TWO_YEARS_SECONDS);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get()));
  x509::Names alternatives = x509::general_names(names);
  X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, alternatives.get(), 0, X509V3_ADD_DEFAULT);
  x509::add_extension(certificate.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE");
  x509::add_extension(certificate.get(), issuer.get(), NID_key_usage, "critical,digitalSignature");
  x509::add_extension(certificate.get(), issuer.get(), NID_ext_key_usage, "serverAuth");
  x509::add_extension(certificate.get(), issuer.get(), NID_subject_key_identifier, "hash");
  // Takes the key identifier from the issuer's certificate and cannot be built without one, so the
  // authority's own subject key identifier is needed here.
  x509::add_extension(certificate.get(), issuer.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(certificate.get(), issuer_key.get(), EVP_sha256()) == 0) x509::fail("cannot sign the TLS certificate");
  x509::make_private_directory(certificate_file.parent_path());
  x509::write_key(key_file, key.get());
  x509::write_certificate(certificate_file, certificate.get());
}

bool authority_permits(const std::filesystem::path& authority_certificate, const std::vector<std::string>& names) {
  x509::Certificate certificate;
  try {
    certificate = x509::read_certificate(authority_certificate);
  } catch (const std::runtime_error&) {
    return false;
  }
  // Decodes into a new object that Constraints must free; null when the extension is absent or
  // cannot be decoded.
  Constraints constraints(
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(certificate.get(), NID_name_constraints, nullptr, nullptr)));
  if (!constraints || constraints->permittedSubtrees == nullptr) return false;
  // Each name needs one matching subtree; an empty list passes.
  for (const std::string& name : names) {
    bool found = false;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees) && !found; ++i) {
      found = subtree_permits(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base, name);
    }
    if (!found) return false;
  }
  return true;
}

bool is_signed_by(const std::filesystem::path& certificate_file, const std::filesystem::path& authority_certificate) {
  try {
    x509::Certificate certificate = x509::read_certificate(certificate_file);
    x509::Certificate authority = x509::read_certificate(authority_certificate);
    EVP_PKEY* authority_key = X509_get0_pubkey(authority.get());
    // Checks the signature alone, not dates, names or issuer. Comparing with 1 matters because
    // errors can come back as negative numbers, which would count as true.
    return authority_key != nullptr && X509_verify(certificate.get(), authority_key) == 1;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace murelin::gateway
