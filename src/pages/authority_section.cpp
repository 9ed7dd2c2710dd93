/*
 * Offers the certificate authority's file for download, together with its fingerprint and the
 * steps for trusting it. The section and the download both ask authority_in_use first, so the link
 * is drawn under the same conditions that let the download answer. Settings and file are looked at
 * anew on each call, so a change between showing the page and following the link ends in a 404.
 */
#include "pages/authority_section.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/data_dirs.h"
#include "store/settings.h"
#include "web/responses.h"
#include "web/templates.h"
#include "web/tls_certificate.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// The authority's certificate file while it signs the listener's certificate, else nothing.
std::optional<std::filesystem::path> authority_in_use() {
  // Needs a recorded fingerprint and no certificate set in TLS_CERT. With either condition unmet
  // the file is not offered, even if one is still on the disk.
  if (settings::get(settings::TLS_FINGERPRINT).empty() || !settings::get(settings::TLS_CERT).empty()) return std::nullopt;
  const std::filesystem::path file = data_dir() / "tls" / gateway::AUTHORITY_FILE;
  std::error_code error;
  // The overload with an error code does not throw: a missing file or a folder that cannot be read
  // gives false, and so counts as no authority in use.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

// Goes into the page as it stands, without esc, so an ampersand in this text has to be written as
// &amp; here.
constexpr const char* TRUST_STEPS =
    "<ul class=\"trust-steps\">"
    "<li><b>Android</b>: download it, then in Settings open Security, Encryption &amp; credentials, "
    "<i>Install a certificate</i>, <i>CA certificate</i>, and choose the file. Chrome trusts it at once.</li>"
    "<li><b>iPhone and iPad</b>: open this page in Safari, download it and allow the profile; install it under "
    "Settings, General, VPN &amp; Device Management; then switch it on under Settings, General, About, "
    "<i>Certificate Trust Settings</i>.</li>"
    "<li><b>Firefox</b>: Settings, Privacy &amp; Security, <i>View Certificates</i>, Authorities, Import; tick "
    "<i>Trust this CA to identify websites</i>. On Android, Firefox uses the phone's authorities once "
    "<i>Use third party CA certificates</i> is on in its secret settings.</li>"
    "<li><b>Chromium</b> on Linux: Settings, Privacy and security, Security, <i>Manage certificates</i>, "
    "Authorities, Import; tick <i>Trust this certificate for identifying websites</i>.</li>"
    "<li><b>macOS</b>: open the file in Keychain Access, then set <i>Always Trust</i> under Trust. "
    "<b>Windows</b>: open the file, <i>Install Certificate</i>, and put it in "
    "<i>Trusted Root Certification Authorities</i>.</li>"
    "</ul>";

}  // namespace

std::string authority_section() {
  const auto file = authority_in_use();
  if (!file) return "";
  std::string fingerprint;
  try {
    fingerprint = gateway::certificate_fingerprint(*file);
  } catch (const std::runtime_error&) {
    // The section asks the reader to compare the fingerprint before trusting the file, so without
    // one the whole section is left out, download link included.
    return "";
  }
  return std::string("<h3 id=\"authority\">trust this engine on your devices</h3>") +
         "<p>This engine signs its own certificate with a certificate authority made on this computer, which may "
         "sign for this computer's names only. Trust it once on a phone or computer: the browser then opens the "
         "network address without a warning and can install the app.</p>"
         "<p><a href=\"" + std::string(AUTHORITY_PATH) + "\" download>download the certificate authority</a></p>"
         "<p>Before you trust it, check that its fingerprint (SHA-256) is this one: <code class=\"authority-fingerprint\">" +
         esc(fingerprint) + "</code></p>" + TRUST_STEPS;
}

Response handle_authority_download() {
  const auto file = authority_in_use();
  if (!file) return _error(404);
  // Binary mode hands the file's bytes on unchanged, with no line end conversion on platforms that
  // do one.
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Catches a file that could not be opened, for instance one removed since authority_in_use
  // looked.
  if (!in) return _error(404);
  Response response;
  response.content_type = "application/x-x509-ca-cert";
  response.body = text.str();
  response.headers.set("Content-Disposition", "attachment; filename=\"murelin-authority.crt\"");
  return response;
}

}  // namespace murelin::handlers
