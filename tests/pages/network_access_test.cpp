// The customize page's network block, the web app manifest and the share target.
#include "pages/handlers.h"
#include "pages/routes.h"
#include "store/db.h"
#include "store/password.h"
#include "store/session_store.h"
#include "support/temp_home.h"
#include "base/percent.h"
#include "web/csrf.h"
#include "web/tls_certificate.h"
#include "base/data_dirs.h"

namespace murelin::handlers {
namespace {

using murelin::testing::DatabaseTest;

// Sends a target through the page dispatcher as a request that carries no session.
// "/add?title=A+page" becomes the path "/add" and the pair title, "A page"; without a "?" the
// whole target is the path, because substr accepts npos as a length.
Response get(const std::string& target) {
  Request request;
  request.path = target.substr(0, target.find('?'));
  if (target.find('?') != std::string::npos) {
    for (const auto& [name, value] : decode_form_pairs(target.substr(target.find('?') + 1))) {
      request.query.append(name, value);
    }
  }
  return dispatch_page_request(request);
}

// The shared address fills the URL; the shared title waits for a manual entry and never
// becomes the note; the rest of the text is the note only when it says more than the address.
TEST_F(DatabaseTest, ShareTargetOnlyFillsTheAddForm) {
  struct Case {
    std::string target, url, note, title;
  } cases[] = {
      {"/add?url=https%3A%2F%2Fa.example%2Fx&title=A+page", "https://a.example/x", "", "A page"},
      {"/add?title=Kites&text=Look+at+https%3A%2F%2Fk.example%2Fk+now", "https://k.example/k", "Look at now", "Kites"},
      {"/add?text=see+http%3A%2F%2Fk.example%2F", "http://k.example/", "see", ""},
      {"/add?url=https%3A%2F%2Fa.example%2F&text=https%3A%2F%2Fa.example%2F", "https://a.example/", "", ""},
      {"/add?url=https%3A%2F%2Fa.example%2F&text=worth+a+read", "https://a.example/", "worth a read", ""},
      {"/add?url=https%3A%2F%2Fa.example%2F&text=worth+a+read+https%3A%2F%2Fa.example%2F&title=T",
       "https://a.example/", "worth a read", "T"},
      {"/add?text=%22%3E%3Cscript%3E", "", "&quot;&gt;&lt;script&gt;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const std::string body = get(c.target).body;
    const std::string url_field = "name=\"url\" placeholder=\"https://example.com\" size=\"50\"";
    // An empty field must have no value attribute, so the tag has to close right after the size.
    EXPECT_NE(body.find(url_field + (c.url.empty() ? ">" : " value=\"" + c.url + "\">")), std::string::npos) << body;
    const std::string note_field = "name=\"note\" placeholder=\"why are you saving this? (optional)\" size=\"50\"";
    EXPECT_NE(body.find(note_field + (c.note.empty() ? ">" : " value=\"" + c.note + "\">")), std::string::npos) << body;
    const std::string title_field = "<input type=\"hidden\" name=\"manual_title\" value=\"" + c.title + "\">";
    // The hidden field is there exactly when a title was shared. For an empty title the text
    // searched for has an empty value, so a field left in the form without content fails too.
    EXPECT_EQ(body.find(title_field) != std::string::npos, !c.title.empty());
    EXPECT_EQ(body.find("<script>"), std::string::npos);
  }
  db::PooledConnection db = db::get_db();
  // Opening the form must not save a page. The fallback of -1 makes a query without a result fail
  // instead of passing as zero.
  EXPECT_EQ(db->query_int("SELECT count(*) FROM pages").value_or(-1), 0);
}

TEST_F(DatabaseTest, ManifestNamesNoSettingAndSharesToTheAddForm) {
  // A name that would stand out in the manifest if the setting found its way into it.
  db::set_setting("site_name", "Private Name");
  const Response manifest = get("/manifest.webmanifest");
  EXPECT_EQ(manifest.content_type, "application/manifest+json");
  EXPECT_EQ(manifest.body.find("Private Name"), std::string::npos);
  EXPECT_NE(manifest.body.find("\"action\": \"/add\""), std::string::npos);
  EXPECT_NE(manifest.body.find("\"method\": \"GET\""), std::string::npos);
  const Response icon = get("/icon-512.png");
  EXPECT_EQ(icon.content_type, "image/png");
  // A PNG file starts with the byte 0x89, and the letters follow from the second byte on.
  EXPECT_EQ(icon.body.substr(1, 3), "PNG");
  // The icon browsers ask for unprompted: an ICO file holding the 192-pixel PNG.
  const Response favicon = get("/favicon.ico");
  EXPECT_EQ(favicon.content_type, "image/x-icon");
  // The length is given because the text starts with a zero byte and would otherwise be taken as
  // empty.
  EXPECT_EQ(favicon.body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(favicon.body.substr(22, 4), "\x89PNG");
  // An ICO file has a 6-byte header and 16 bytes for each image. With one image the PNG therefore
  // starts at byte 22, and nothing may follow it.
  EXPECT_EQ(favicon.body.size(), 22 + get("/icon-192.png").body.size());
}

// The about and customize pages offer the authority that signs the listener's certificate,
// with its fingerprint and the steps to trust it, while it is in use; the download is PEM.
TEST_F(DatabaseTest, AuthorityIsOfferedWhileItSignsTheListenersCertificate) {
  const std::filesystem::path tls = data_dir() / "tls";
  EXPECT_EQ(get("/certificate-authority.crt").status, 404);
  // Afterwards the directory holds cert.pem and ca.pem, which are read below. The download still
  // answers 404, so the files alone do not put the authority on offer.
  gateway::certificate_files("", "", tls, {"kelp", "192.168.7.20"});
  EXPECT_EQ(get("/certificate-authority.crt").status, 404) << "network access is off";
  // Recording the fingerprint of the listener's certificate is what puts the authority in use. The
  // pages show a different fingerprint, that of ca.pem, since the authority is what a device is
  // told to trust.
  db::set_setting("tls_fingerprint", gateway::certificate_fingerprint(tls / "cert.pem"));
  const std::string authority_print = gateway::certificate_fingerprint(tls / "ca.pem");
  for (const char* page : {"/about", "/style"}) {
    const std::string body = get(page).body;
    EXPECT_NE(body.find("<a href=\"/certificate-authority.crt\" download>download the certificate authority</a>"),
              std::string::npos) << page;
    EXPECT_NE(body.find("<code class=\"authority-fingerprint\">" + authority_print + "</code>"), std::string::npos) << page;
    for (const char* platform : {"Android", "iPhone", "Firefox", "Chromium", "macOS", "Windows"}) {
      EXPECT_NE(body.find(platform), std::string::npos) << page << " " << platform;
    }
  }
  const Response download = get("/certificate-authority.crt");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.content_type, "application/x-x509-ca-cert");
  // Searching backwards from position 0 can match only at the very start, so nothing may come
  // before the PEM header.
  EXPECT_EQ(download.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  // With a certificate of the user's own there is no authority of Murelin's to trust.
  db::set_setting("tls_cert", (tls / "cert.pem").string());
  EXPECT_EQ(get("/certificate-authority.crt").status, 404);
  EXPECT_EQ(get("/about").body.find("authority-fingerprint"), std::string::npos);
}

TEST_F(DatabaseTest, NetworkSettingsAreCheckedBeforeSaving) {
  // An address without a port is refused.
  EXPECT_NE(handle_network_submit({{"listen_address", {"0.0.0.0"}}}).body.find("was not saved"), std::string::npos);
  // The fallback "none" shows that nothing was stored, not even an empty value.
  EXPECT_EQ(db::get_setting("listen_address", "none"), "none");
  // A certificate without its key is refused, although the address is good.
  EXPECT_NE(handle_network_submit({{"listen_address", {"[::]:8443"}}, {"tls_cert", {"/x.pem"}}}).body.find("give both"),
            std::string::npos);
  // The spaces around the address are trimmed before it is stored. A missing password does not
  // stop the saving; the answer only asks for one.
  const std::string saved = handle_network_submit({{"listen_address", {" [::]:8443 "}}}).body;
  EXPECT_NE(saved.find("Set a password first"), std::string::npos);
  EXPECT_EQ(db::get_setting("listen_address"), "[::]:8443");
  EXPECT_NE(handle_style_form().body.find("value=\"[::]:8443\""), std::string::npos);
}

TEST_F(DatabaseTest, PasswordChangeAsksForTheCurrentOneAndEndsSessions) {
  // Five characters are too few, and a refused password must not be stored.
  EXPECT_NE(handle_password_submit({{"new_password", {"short"}}}).body.find("at least 10 characters"), std::string::npos);
  EXPECT_FALSE(db::has_password());
  EXPECT_NE(handle_style_form().body.find("set password"), std::string::npos);
  // A cheap hash of the first password, so that the checks below cost little.
  db::set_setting("password_hash", db::hash_password("first password", 1, 8192));
  const std::string session = db::create_session("agent", "198.18.29.2");
  EXPECT_NE(handle_style_form().body.find("198.18.29.2"), std::string::npos);
  // Both passwords are long enough here ("wrong one!" has exactly 10 characters), so the wrong
  // current one is the only reason to refuse.
  EXPECT_NE(handle_password_submit({{"current_password", {"wrong one!"}}, {"new_password", {"second password"}}})
                .body.find("current password is wrong"),
            std::string::npos);
  // A refused change leaves both the old password and the open session working.
  EXPECT_TRUE(db::check_password("first password"));
  EXPECT_TRUE(db::find_session(session, "198.18.29.2"));
  handle_password_submit({{"current_password", {"first password"}}, {"new_password", {"second password"}}});
  EXPECT_TRUE(db::check_password("second password"));
  // The new password must not appear in the stored setting as typed.
  EXPECT_EQ(db::get_setting("password_hash").find("second password"), std::string::npos);
  EXPECT_FALSE(db::find_session(session, "198.18.29.2"));
}

// The device list marks the session the page is asked with, and only that one.
TEST_F(DatabaseTest, TheDeviceListMarksThisDevice) {
  db::create_session("Mozilla/5.0 (Android 14) Firefox/130.0", "198.18.29.2");
  db::create_session("curl/8", "198.18.29.3");
  std::int64_t phone = 0;
  // create_session returns the session's token, while the request needs its numeric id, so the id
  // is looked up by address.
  for (const db::Session& session : db::list_sessions()) {
    if (session.address == "198.18.29.2") phone = session.id;
  }
  // Built by hand because get() sets neither from_network nor session_id, and the mark depends on
  // them.
  Request request;
  request.path = "/style";
  request.from_network = true;
  request.session_id = phone;
  const std::string page = dispatch_page_request(request).body;
  const std::size_t mark = page.find("(this device)");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(page.find("(this device)", mark + 1), std::string::npos);
  // Goes back from the mark to the start of its table row, so that the checks below look at that
  // row only.
  const std::size_t row = page.rfind("<tr", mark);
  // 24 is the length of the expected tag.
  EXPECT_EQ(page.compare(row, 24, "<tr class=\"this-device\">"), 0);
  // Ties the mark to the phone's session: its address must stand in the same row, before the row
  // closes.
  EXPECT_NE(page.substr(row, page.find("</tr>", mark) - row).find("198.18.29.2"), std::string::npos);
  // From loopback no session is this device.
  EXPECT_EQ(get("/style").body.find("(this device)"), std::string::npos);
}

TEST_F(DatabaseTest, RevokeEndsOneDevice) {
  const std::string kept = db::create_session("Mozilla/5.0 (Android 14) Firefox/130.0", "198.18.29.2");
  const std::string gone = db::create_session("curl/8", "198.18.29.3");
  const std::vector<db::Session> sessions = db::list_sessions();
  ASSERT_EQ(sessions.size(), 2u);
  // The list shows a readable name made from the user agent.
  EXPECT_NE(handle_style_form().body.find("Firefox on Android"), std::string::npos);
  for (const db::Session& session : sessions) {
    if (session.address == "198.18.29.3") handle_session_revoke(session.id);
  }
  // The address "x" is not the one the session was created with, so a session is found by its
  // token even from another address.
  EXPECT_TRUE(db::find_session(kept, "x"));
  EXPECT_FALSE(db::find_session(gone, "x"));
}

}  // namespace
}  // namespace murelin::handlers
