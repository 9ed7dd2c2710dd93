// Murelin's own certificate authority: OpenSSL's verifier, trusting only the authority, accepts
// the listener's certificate for this machine's names and addresses and refuses a certificate
// the same key signs for any other name (the name constraints bite). The listener's
// certificate is remade without a new authority, and an earlier version's self-signed one is
// replaced.
#include "web/certificate_authority.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.h"
#include "web/tls_certificate.h"
#include "web/x509_parts.h"

namespace murelin::gateway {
namespace {

namespace fs = std::filesystem;

// The verifier's answer for certificate when only authority is trusted and name (a host name
// or address) is expected: X509_V_OK or the error.
int verify(const fs::path& authority, const fs::path& certificate, const std::string& name) {
  x509::Certificate root = x509::read_certificate(authority);
  x509::Certificate leaf = x509::read_certificate(certificate);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
  const int result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  return result;
}

int mode_of(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

const std::vector<std::string> NAMES = {"192.168.7.20", "kelp", "kelp.local", "murelin.home.arpa", "fd00::20"};

TEST(CertificateAuthorityTest, VerifiesThisMachinesNamesOnlyAndTheConstraintsBite) {
  murelin::testing::TempHome home(false);
  const fs::path tls = fs::path(home.path()) / "tls";
  const CertificateFiles files = certificate_files("", "", tls, NAMES);
  ASSERT_EQ(files.authority, tls / "ca.pem");
  EXPECT_EQ(files.notice, "");
  EXPECT_EQ(mode_of(tls), 0700);
  EXPECT_EQ(mode_of(tls / "ca-key.pem"), 0600);
  EXPECT_EQ(mode_of(tls / "key.pem"), 0600);

  struct {
    std::string name;
    int result;
  } cases[] = {
      {"192.168.7.20", X509_V_OK},       {"kelp", X509_V_OK},
      {"kelp.local", X509_V_OK},         {"murelin.home.arpa", X509_V_OK},
      {"fd00::20", X509_V_OK},           {"192.168.7.21", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"bank.example", X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(files.authority, files.certificate, c.name), c.result) << c.name;

  // The same key signing for names beyond the constraints: refused, whatever name is expected.
  const AuthorityFiles authority{tls / "ca.pem", tls / "ca-key.pem"};
  const fs::path rogue = tls / "rogue.pem";
  make_signed_certificate(rogue, tls / "rogue-key.pem", authority, {"bank.example"});
  EXPECT_EQ(verify(authority.certificate, rogue, "bank.example"), X509_V_ERR_PERMITTED_VIOLATION);
  make_signed_certificate(rogue, tls / "rogue-key.pem", authority, {"192.168.8.1"});
  EXPECT_EQ(verify(authority.certificate, rogue, "192.168.8.1"), X509_V_ERR_PERMITTED_VIOLATION);
  make_signed_certificate(rogue, tls / "rogue-key.pem", authority, {"www.kelp", "kelp.evil.example"});
  EXPECT_EQ(verify(authority.certificate, rogue, "www.kelp"), X509_V_ERR_PERMITTED_VIOLATION);

  // The authority is a CA for ten years, with critical name constraints.
  x509::Certificate root = x509::read_certificate(authority.certificate);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  const int at = X509_get_ext_by_NID(root.get(), NID_name_constraints, -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(root.get(), at)), 1);
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(root.get()), X509_get0_notAfter(root.get()));
  EXPECT_GE(days, 3650);
  EXPECT_TRUE(authority_permits(authority.certificate, {"kelp", "x.kelp.local", "192.168.7.20"}));
  EXPECT_TRUE(authority_permits(authority.certificate, {"192.168.7.99", "fd00::1:2"}));
  EXPECT_FALSE(authority_permits(authority.certificate, {"kelp", "192.168.8.20"}));
  EXPECT_FALSE(authority_permits(authority.certificate, {"kelpx"}));
}

TEST(CertificateAuthorityTest, ListenerCertificateIsRemadeUnderTheSameAuthority) {
  murelin::testing::TempHome home(false);
  const fs::path tls = fs::path(home.path()) / "tls";
  const CertificateFiles first = certificate_files("", "", tls, NAMES);
  const std::string authority_print = certificate_fingerprint(first.authority);
  const std::string first_print = certificate_fingerprint(first.certificate);

  // The next start with the same names keeps everything.
  EXPECT_EQ(certificate_fingerprint(certificate_files("", "", tls, NAMES).certificate), first_print);
  // Other names within the authority's (a new address on the same network, fewer names): a new
  // listener certificate, the same authority, and nothing to tell.
  const CertificateFiles fewer = certificate_files("", "", tls, {"kelp", "192.168.7.99"});
  EXPECT_NE(certificate_fingerprint(fewer.certificate), first_print);
  EXPECT_EQ(certificate_fingerprint(fewer.authority), authority_print);
  EXPECT_EQ(fewer.notice, "");
  EXPECT_EQ(verify(fewer.authority, fewer.certificate, "192.168.7.99"), X509_V_OK);

  // A name the authority may not sign for needs a new authority, and says so.
  const CertificateFiles wider = certificate_files("", "", tls, {"kelp", "10.1.2.3"});
  EXPECT_NE(certificate_fingerprint(wider.authority), authority_print);
  EXPECT_NE(wider.notice.find("new certificate authority"), std::string::npos) << wider.notice;
  EXPECT_EQ(verify(wider.authority, wider.certificate, "10.1.2.3"), X509_V_OK);
}

// A self-signed certificate as earlier versions made one for the listener, to be replaced.
void make_self_signed_certificate(const CertificateFiles& files, const std::vector<std::string>& names) {
  x509::Key key = x509::new_key();
  x509::Certificate certificate = x509::new_certificate(key.get(), names.front(), 2L * 365 * 24 * 60 * 60);
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  x509::Names alternatives = x509::general_names(names);
  X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, alternatives.get(), 0, X509V3_ADD_DEFAULT);
  x509::add_extension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  x509::add_extension(certificate.get(), certificate.get(), NID_key_usage, "critical,digitalSignature");
  x509::add_extension(certificate.get(), certificate.get(), NID_ext_key_usage, "serverAuth");
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) x509::fail("cannot sign the TLS certificate");
  x509::make_private_directory(files.certificate.parent_path());
  x509::write_key(files.key, key.get());
  x509::write_certificate(files.certificate, certificate.get());
}

TEST(CertificateAuthorityTest, EarlierSelfSignedCertificateIsReplaced) {
  murelin::testing::TempHome home(false);
  const fs::path tls = fs::path(home.path()) / "tls";
  make_self_signed_certificate({tls / "cert.pem", tls / "key.pem", {}, {}}, NAMES);
  const std::string old_print = certificate_fingerprint(tls / "cert.pem");
  const CertificateFiles files = certificate_files("", "", tls, NAMES);
  EXPECT_NE(certificate_fingerprint(files.certificate), old_print);
  EXPECT_TRUE(is_signed_by(files.certificate, files.authority));
  EXPECT_NE(files.notice.find("Replaced the self-signed TLS certificate of an earlier version"), std::string::npos);
  EXPECT_EQ(verify(files.authority, files.certificate, "kelp.local"), X509_V_OK);

  // The user's own files are used as they are, without an authority.
  const CertificateFiles own = certificate_files((tls / "cert.pem").string(), (tls / "key.pem").string(), tls, NAMES);
  EXPECT_EQ(own.certificate, tls / "cert.pem");
  EXPECT_TRUE(own.authority.empty());
}

}  // namespace
}  // namespace murelin::gateway
