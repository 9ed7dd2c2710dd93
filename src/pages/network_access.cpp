// Network access on the customize page: the address of the HTTPS listener for the user's other
// devices and the TLS files (saved as settings, used at the next start), the sign-in password,
// and the list of signed-in devices with revoke.
#include <chrono>
#include <ctime>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "pages/authority_section.h"
#include "pages/handlers.h"
#include "pages/page_text.h"
#include "store/password.h"
#include "store/session_store.h"
#include "store/settings.h"
#include "web/csrf.h"
#include "web/dispatcher.h"
#include "web/listen_address.h"
#include "web/responses.h"
#include "web/sign_in_limits.h"
#include "web/templates.h"

namespace murelin::handlers {

using templates::esc;

namespace {

// Changing the password asks for the current one: the same cost for guessing it here as at the
// sign-in form (one bucket for the whole page, which only signed-in users reach).
gateway::SignInLimits& change_limits() {
  // Kept between requests, so wrong passwords counted in one request weigh on the next.
  static gateway::SignInLimits limits;
  return limits;
}

// Formats seconds since the epoch in the time zone of the computer Murelin runs on, not that of
// the browser.
std::string local_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&time, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

// A short name for a browser from its User-Agent.
std::string browser_name(const std::string& agent) {
  if (agent.empty()) return "unknown browser";
  std::string system;
  // The first match wins, so order matters: Android browsers also name Linux in their User-Agent,
  // and with Linux first they would be shown as Linux.
  for (const char* known : {"Android", "iPhone", "iPad", "Windows", "Macintosh", "Linux"}) {
    if (agent.find(known) != std::string::npos) {
      system = known;
      break;
    }
  }
  std::string browser;
  // Edge also names Chrome and Safari, and Chrome also names Safari, so the more specific names
  // come first. An agent with Android, Linux, Chrome and Safari in it becomes "Chrome on Android".
  for (const char* known : {"Firefox", "Edg", "Chrome", "Safari", "curl"}) {
    if (agent.find(known) != std::string::npos) {
      browser = std::string(known) == "Edg" ? "Edge" : known;
      break;
    }
  }
  // Without a known browser the system name is dropped and the first 60 bytes of the agent stand
  // in. That is text sent by the client, so the caller must escape it.
  if (browser.empty()) return agent.substr(0, 60);
  return system.empty() ? browser : browser + " on " + system;
}

// Only value is escaped; name and placeholder must be fixed text that is fit for an HTML
// attribute.
std::string text_input(const char* name, const std::string& value, const char* placeholder, int size) {
  return "<input type=\"text\" name=\"" + std::string(name) + "\" value=\"" + esc(value) + "\" placeholder=\"" +
         placeholder + "\" size=\"" + std::to_string(size) + "\">";
}

// The submit and revoke handlers below give every answer through here, refusals and successes
// alike.
Response with_message(const std::string& message) { return handle_style_form(message); }

}  // namespace

// The fields show the saved settings, not what the running listener uses, so after a save they can
// differ from the address in use until the next start.
std::string network_access_block() {
  const std::string listen = settings::get(settings::LISTEN_ADDRESS);
  const std::string fingerprint = settings::get(settings::TLS_FINGERPRINT);
  std::string html = "<h2 id=\"network\">your other devices</h2>";
  html +=
      "<p>Murelin answers only this computer unless you give it a network address. Phones and other computers "
      "then reach it over HTTPS, after signing in with the password below. Takes effect at the next start "
      "(<code>murelin --listen ADDRESS:PORT</code> overrides it for one run).</p>";
  html += "<form method=\"post\" action=\"/network\">" + _csrf_field();
  html += "<label>network address " + text_input("listen_address", listen, "0.0.0.0:8443", 30) +
          "</label><br><small>Empty: this computer only. An IPv6 address goes in brackets: [::]:8443.</small><br>";
  html += "<label>further host names " +
          text_input("allowed_hosts", settings::get(settings::ALLOWED_HOSTS), "murelin.home.arpa", 30) + "</label><br>";
  html += "<label>certificate file " + text_input("tls_cert", settings::get(settings::TLS_CERT), "generated", 30) +
          "</label><br>";
  html += "<label>key file " + text_input("tls_key", settings::get(settings::TLS_KEY), "generated", 30) +
          "</label><br><small>Leave both empty for a certificate made on this computer.</small><br>";
  html += "<button type=\"submit\">update network settings</button></form>";
  if (!fingerprint.empty()) {
    html += "<p>Certificate fingerprint (SHA-256): <code class=\"fingerprint\">" + esc(fingerprint) + "</code></p>";
  }
  html += authority_section();

  // Read once, so that the current password field and the button's label agree within one page.
  const bool has_password = db::has_password();
  html += "<h3>password</h3><form method=\"post\" action=\"/password\">" + _csrf_field();
  if (has_password) {
    html += "<label>current password <input type=\"password\" name=\"current_password\" "
            "autocomplete=\"current-password\"></label><br>";
  }
  // minlength is only checked by the browser; handle_password_submit leaves the decision to
  // db::set_password, which can still refuse.
  html += "<label>new password <input type=\"password\" name=\"new_password\" autocomplete=\"new-password\" minlength=\"" +
          std::to_string(db::MIN_PASSWORD_CHARS) + "\"></label><br>";
  html += std::string("<button type=\"submit\">") + (has_password ? "change password" : "set password") +
          "</button></form><small>At least " + std::to_string(db::MIN_PASSWORD_CHARS) +
          " characters. Changing it signs out every device.</small>";

  const std::vector<db::Session> sessions = db::list_sessions();
  html += "<h3>signed-in devices</h3>";
  if (sessions.empty()) {
    html += "<p>No device is signed in.</p>";
  } else {
    html += "<table class=\"devices\"><tr><th>browser</th><th>address</th><th>last seen</th><th></th></tr>";
    // Compared with each session's id to mark the row of the browser that is asking, so users can
    // see which revoke button concerns the device in their hands.
    const std::int64_t this_device = _request_session_id();
    for (const db::Session& session : sessions) {
      const bool here = session.id == this_device;
      // The cell shows the short name and its title keeps the full User-Agent, to tell apart
      // devices whose short names are equal. Both come from the client and are escaped.
      html += std::string(here ? "<tr class=\"this-device\">" : "<tr>") + "<td title=\"" + esc(session.user_agent) +
              "\">" + esc(browser_name(session.user_agent)) + (here ? " <strong>(this device)</strong>" : "") +
              "</td><td>" + esc(session.address) + "</td><td>" + esc(local_time(session.last_seen)) +
              "</td><td><form method=\"post\" action=\"/sessions/revoke/" + esc(session.id) + "\">" + _csrf_field() +
              "<button type=\"submit\">revoke</button></form></td></tr>";
    }
    html += "</table>";
  }
  html += "<form method=\"post\" action=\"/logout\">" + _csrf_field() +
          "<button type=\"submit\">sign out of this device</button></form>";
  return html;
}

Response handle_network_submit(const FormFields& body) {
  // Stripping comes before the checks, so a field of white space only counts as empty.
  const std::string listen = strip_text(body.first("listen_address"));
  const std::string hosts = strip_text(body.first("allowed_hosts"));
  const std::string cert = strip_text(body.first("tls_cert"));
  const std::string key = strip_text(body.first("tls_key"));
  // An empty address skips the parser because it is a valid choice: this computer only. Both
  // checks come before the first settings::set, so a refused form changes no setting.
  if (!listen.empty() && !gateway::parse_listen_address(listen)) {
    return with_message("The network address was not saved: write it as ADDRESS:PORT, for example 0.0.0.0:8443.");
  }
  // True when exactly one of the two is given: a certificate with no key compares false with true
  // and is refused, while both empty or both filled pass.
  if (cert.empty() != key.empty()) {
    return with_message("The certificate and key files were not saved: give both, or neither.");
  }
  settings::set(settings::LISTEN_ADDRESS, listen);
  settings::set(settings::ALLOWED_HOSTS, hosts);
  settings::set(settings::TLS_CERT, cert);
  settings::set(settings::TLS_KEY, key);
  std::string message = "Saved. Restart Murelin for network changes to take effect.";
  // A missing password does not stop the save; it only adds this notice.
  if (!listen.empty() && !db::has_password()) message += " Set a password first: network access needs one.";
  return with_message(message);
}

Response handle_password_submit(const FormFields& body) {
  const std::string current = body.first("current_password");
  const std::string fresh = body.first("new_password");
  // With no password set yet there is nothing to verify, so the first one is accepted without a
  // current password, matching the form, which then leaves that field out.
  if (db::has_password()) {
    const auto now = gateway::SignInLimits::Clock::now();
    std::chrono::milliseconds wait{0};
    // The order counts: when may_try refuses, take_verification is not called. Both come before
    // check_password, so a refused attempt never gets its password checked.
    if (!change_limits().may_try("password change", now, &wait) || !change_limits().take_verification(now)) {
      return with_message("Too many wrong passwords. Try again later.");
    }
    if (!db::check_password(current)) {
      change_limits().failed("password change", now);
      return with_message("The current password is wrong; the password was not changed.");
    }
    // Recorded before the new password is tried, so a new password that is refused does not count
    // as a wrong guess.
    change_limits().succeeded("password change");
  }
  try {
    // Only ValueError becomes a message to the user; any other exception passes on to the caller.
    db::set_password(fresh);
  } catch (const ValueError& refused) {
    return with_message(esc(std::string(refused.what())) + " The password was not changed.");
  }
  return with_message("Password saved. Every signed-in device has been signed out.");
}

Response handle_session_revoke(std::int64_t session_id) {
  db::revoke_session(session_id);
  return with_message("Device signed out.");
}

}  // namespace murelin::handlers
