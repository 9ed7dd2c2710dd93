// The network listener seen by another machine: Murelin runs in a network namespace of its own
// with `--listen` on a veth address, and the client runs in a second namespace on the other end
// of the veth pair (198.18.29.0/24, inside the range set aside for network tests). Everything
// is made with unshare, so the namespaces and the veth pair go away with the test process, also
// when a test fails. Needs root; skips itself otherwise (fails under CI=true).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/tls1.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "pages/routes.h"
#include "store/db.h"
#include "store/password.h"
#include "store/session_store.h"
#include "store/token_store.h"
#include "support/murelin_process.h"
#include "support/private_network.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/tls_http.h"

namespace murelin::app {
namespace {

using namespace std::chrono_literals;
using murelin::testing::MurelinProcess;
using murelin::testing::NetworkNamespace;
using murelin::testing::RawReply;

constexpr const char* SERVER_ADDRESS = "198.18.29.1";
constexpr const char* CLIENT_ADDRESS = "198.18.29.2";
constexpr int NETWORK_PORT = 8443;
constexpr const char* PASSWORD = "correct horse battery";
constexpr const char* SITE_NAME = "Zanzibar Stacks";
constexpr const char* PAGE_TITLE = "Secret Garden Notes";
constexpr const char* PAGE_URL = "https://garden.example/notes";

// Runs fn with HOME pointing at home and a fresh connection pool.
template <class F>
void with_home(const std::string& home, F fn) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  db::clear_pool();
  fn();
  db::clear_pool();
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

class NetworkAccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_net_ = NetworkNamespace::create(&why).release();
    if (server_net_) client_net_ = NetworkNamespace::create(&why).release();
    if (!server_net_ || !client_net_) {
      skip_reason_ = "the network listener tests need network namespaces: " + why;
      return;
    }
    const std::string peer = std::to_string(client_net_->thread_id());
    if (!server_net_->ip("link add i29a-srv type veth peer name i29a-cli") ||
        !server_net_->ip("link set i29a-cli netns " + peer) ||
        !server_net_->ip(std::string("addr add ") + SERVER_ADDRESS + "/24 dev i29a-srv") ||
        !server_net_->ip("link set i29a-srv up") ||
        !client_net_->ip(std::string("addr add ") + CLIENT_ADDRESS + "/24 dev i29a-cli") ||
        !client_net_->ip("link set i29a-cli up")) {
      skip_reason_ = "cannot make the veth pair between the two namespaces";
      return;
    }
    home_ = new std::string(murelin::testing::make_temp_dir());
    MurelinProcess::prepare_home(*home_);
    with_home(*home_, [] {
      db::set_setting("site_name", SITE_NAME);
      // A cheap argon2id string: every wrong guess below is verified, and the cost of a real one
      // is the benchmark's to measure.
      db::set_setting("password_hash", db::hash_password(PASSWORD, 1, 8192));
      db::PooledConnection db = db::get_db();
      db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, ?)", PAGE_URL, PAGE_TITLE,
                  "hidden words", "private note");
      write_token_ = db::create_api_token("script", false).secret;
      read_only_token_ = db::create_api_token("reader", true).secret;
      const db::NewApiToken revoked = db::create_api_token("old phone", false);
      revoked_token_ = revoked.secret;
      db::revoke_api_token(revoked.token.id);
    });
    MurelinProcess::Options options;
    options.home = *home_;
    options.args = {"--listen", std::string(SERVER_ADDRESS) + ":" + std::to_string(NETWORK_PORT)};
    // Forked on the thread inside: the program lives in the server's namespace.
    server_net_->run([&] { murelin_ = new MurelinProcess(options); });
    murelin_->wait_for_line("Certificate fingerprint (SHA-256): ", 5s);
    for (const std::string& line : murelin_->lines()) {
      if (line.rfind("Destination hash: <", 0) == 0) dest_hash_ = line.substr(19, 32);
      if (line.rfind("Certificate fingerprint (SHA-256): ", 0) == 0) fingerprint_ = line.substr(35);
    }
  }
  static void TearDownTestSuite() {
    delete murelin_;
    murelin_ = nullptr;
    delete client_net_;
    client_net_ = nullptr;
    delete server_net_;
    server_net_ = nullptr;
    if (home_) std::filesystem::remove_all(*home_);
    delete home_;
    home_ = nullptr;
  }
  void SetUp() override {
    if (!murelin_) MURELIN_CANNOT_RUN(skip_reason_);
  }

  // One HTTPS request from the client's namespace, Host and Connection: close added.
  static RawReply request(const std::string& method, const std::string& target, const std::string& headers = "",
                          const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + SERVER_ADDRESS + ":" +
                       std::to_string(NETWORK_PORT) + "\r\nConnection: close\r\n" + headers;
    if (method == "POST") {
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n" + body;
    RawReply reply;
    client_net_->run([&] { reply = murelin::testing::tls_request(SERVER_ADDRESS, NETWORK_PORT, text); });
    return reply;
  }

  // A CSRF token the server handed out (from the sign-in page's cookie).
  static std::string csrf_token() {
    const RawReply login = request("GET", "/login");
    std::smatch match;
    const std::string cookie = login.header("Set-Cookie");
    if (!std::regex_search(cookie, match, std::regex("_csrf=([0-9a-f]{64})"))) return "";
    return match[1];
  }

  static std::string login_body(const std::string& csrf, const std::string& password, const std::string& next = "/") {
    return "_csrf=" + csrf + "&password=" + password + "&next=" + next;
  }

  // Nothing of the library, the settings or the identity in a reply.
  static void expect_nothing_private(const RawReply& reply, const std::string& what) {
    for (const std::string& secret : {std::string(SITE_NAME), std::string(PAGE_TITLE), std::string("garden.example"),
                                      std::string("private note"), dest_hash_}) {
      if (secret.empty()) continue;
      EXPECT_EQ(reply.raw.find(secret), std::string::npos) << what << " shows " << secret;
    }
  }

  struct Counts {
    std::int64_t pages = 0, sessions = 0, live_tokens = 0;
    std::string site_name, password_hash, custom_template, listen_address, allowed_hosts;
    bool operator==(const Counts&) const = default;
  };
  static Counts counts() {
    Counts out;
    with_home(*home_, [&] {
      db::PooledConnection db = db::get_db();
      out.pages = db->query_int("SELECT count(*) FROM pages").value_or(-1);
      out.sessions = db->query_int("SELECT count(*) FROM sessions").value_or(-1);
      out.live_tokens = db->query_int("SELECT count(*) FROM api_tokens WHERE revoked_at = ''").value_or(-1);
      auto setting = [&](const char* key) {
        return db->query_text("SELECT value FROM settings WHERE key = ?", key).value_or("");
      };
      out.site_name = setting("site_name");
      out.password_hash = setting("password_hash");
      out.custom_template = setting("custom_template");
      out.listen_address = setting("listen_address");
      out.allowed_hosts = setting("allowed_hosts");
    });
    return out;
  }

  // A session made as a sign-in makes it (the sign-in itself is limited, and tested below), and
  // the Cookie header that carries it with the CSRF token.
  static std::pair<std::int64_t, std::string> direct_session(const std::string& csrf) {
    std::pair<std::int64_t, std::string> made;
    with_home(*home_, [&] {
      const std::string value = db::create_session("Firefox on Android", CLIENT_ADDRESS);
      made.first = db::list_sessions().at(0).id;
      made.second = "Cookie: _csrf=" + csrf + "; __Host-murelin_session=" + value + "\r\n";
    });
    return made;
  }
  static void end_sessions() {
    with_home(*home_, [] { db::get_db()->execute("DELETE FROM sessions"); });
  }

  static inline NetworkNamespace* server_net_ = nullptr;
  static inline NetworkNamespace* client_net_ = nullptr;
  static inline MurelinProcess* murelin_ = nullptr;
  static inline std::string* home_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string write_token_, read_only_token_, revoked_token_;
  static inline std::string dest_hash_;
  static inline std::string fingerprint_;
};

// Every GET route of the route table, asked for without sign-in: an HTML route is sent to the
// sign-in page with the path it asked for, a JSON route gets 401, and no answer shows anything
// of the library, the settings or the identity. The public files answer, without any of that.
TEST_F(NetworkAccessTest, NoRouteShowsAnythingBeforeSignIn) {
  const handlers::RouteTable& routes = handlers::page_routes();
  std::vector<std::string> targets;
  for (const auto& route : routes.get_exact) targets.emplace_back(route.path);
  for (const auto& route : routes.get_by_name) targets.push_back(std::string(route.prefix) + "garden");
  for (const auto& route : routes.get_by_id) targets.push_back(std::string(route.prefix) + "1");
  targets.insert(targets.end(), {"/read?id=1", "/api/search?q=garden", "/suggest?q=sec", "/nowhere", "/export?format=json"});
  const std::set<std::string> public_paths = {"/opensearch.xml", "/manifest.webmanifest", "/icon-192.png", "/icon-512.png",
                                              "/favicon.ico"};
  for (const std::string& target : targets) {
    const RawReply reply = request("GET", target);
    const std::string path = target.substr(0, target.find('?'));
    expect_nothing_private(reply, target);
    if (public_paths.count(path)) {
      EXPECT_EQ(reply.status, 200) << target;
    } else if (path.rfind("/api/", 0) == 0 || path == "/suggest") {
      EXPECT_EQ(reply.status, 401) << target;
      EXPECT_NE(reply.body.find("\"error\""), std::string::npos) << target;
    } else {
      EXPECT_EQ(reply.status, 303) << target;
      EXPECT_EQ(reply.header("Location").rfind("/login", 0), 0u) << target << ": " << reply.header("Location");
    }
  }
  const RawReply redirected = request("GET", "/pages?p=2");
  EXPECT_EQ(redirected.header("Location"), "/login?next=%2Fpages%3Fp%3D2");
  EXPECT_EQ(request("GET", "/?q=garden").header("Location"), "/login?next=%2F%3Fq%3Dgarden");
  EXPECT_EQ(request("GET", "/").header("Location"), "/login");
  const RawReply opensearch = request("GET", "/opensearch.xml");
  EXPECT_NE(opensearch.body.find("https://198.18.29.1:8443/?q={searchTerms}"), std::string::npos) << opensearch.body;
  const RawReply manifest = request("GET", "/manifest.webmanifest");
  EXPECT_NE(manifest.body.find("\"share_target\""), std::string::npos);
  const RawReply login = request("GET", "/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("type=\"password\""), std::string::npos);
  expect_nothing_private(login, "/login");
}

// The requests of the table, one per row: what each must be answered with on the network
// listener, and whether the answer may hold library data (only for a live token's reads).
TEST_F(NetworkAccessTest, RequestTable) {
  const std::string csrf = csrf_token();
  ASSERT_FALSE(csrf.empty());
  const std::string cookie = "Cookie: _csrf=" + csrf + "\r\n";
  struct Row {
    const char* name;
    std::string method, target, headers, body;
    int status;
    const char* location;  // expected Location, or nullptr
    bool shows_library = false;
  };
  const auto bearer = [](const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; };
  const std::vector<Row> rows = {
      {"foreign Host", "GET", "/", "Host: evil.example\r\n", "", 421, nullptr},
      {"a loopback name as Host", "GET", "/login", "Host: localhost:8443\r\n", "", 421, nullptr},
      {"absolute form naming another host", "GET", "https://evil.example/api/pages", bearer(write_token_), "", 421,
       nullptr},
      {"absolute form naming another host, sign-in page", "GET", "http://evil.example:8443/login", "", "", 421, nullptr},
      {"absolute form naming this host", "GET", "https://198.18.29.1:8443/api/pages", bearer(write_token_), "", 200,
       nullptr, true},
      {"unknown bearer token, JSON", "GET", "/api/search?q=garden", "Authorization: Bearer abcdef0123456789\r\n", "", 401,
       nullptr},
      {"unknown bearer token, page", "GET", "/pages", "Authorization: Bearer abcdef0123456789\r\n", "", 401, nullptr},
      {"unknown session cookie", "GET", "/pages",
       "Cookie: __Host-murelin_session=" + std::string(64, 'a') + "\r\n", "", 303, "/login?next=%2Fpages"},
      {"sign-in without CSRF token", "POST", "/login", "", "password=x&next=/", 403, nullptr},
      {"sign-out without session", "POST", "/logout", cookie, "_csrf=" + csrf, 303, "/login"},
      {"write token reads", "GET", "/api/pages", bearer(write_token_), "", 200, nullptr, true},
      {"read-only token reads", "GET", "/api/pages?url=" + std::string(PAGE_URL), bearer(read_only_token_), "", 200,
       nullptr, true},
      {"read-only token adds a page", "POST", "/api/pages", bearer(read_only_token_), "url=https://x.example/", 403,
       nullptr},
      {"read-only token deletes a page", "DELETE", "/api/pages/1", bearer(read_only_token_), "", 403, nullptr},
      {"read-only token posts a form", "POST", "/delete/1", bearer(read_only_token_) + cookie, "_csrf=" + csrf, 403,
       nullptr},
      {"revoked token reads", "GET", "/api/pages", bearer(revoked_token_), "", 401, nullptr},
      {"revoked token deletes a page", "DELETE", "/api/pages/1", bearer(revoked_token_), "", 401, nullptr},
  };
  for (const Row& row : rows) {
    // A row's own Host replaces the one request() adds (the first Host header is the one read).
    std::string headers = row.headers;
    RawReply reply;
    if (row.headers.rfind("Host:", 0) == 0) {
      const std::string text = row.method + " " + row.target + " HTTP/1.1\r\n" + row.headers + "Connection: close\r\n\r\n";
      client_net_->run([&] { reply = murelin::testing::tls_request(SERVER_ADDRESS, NETWORK_PORT, text); });
    } else {
      reply = request(row.method, row.target, headers, row.body);
    }
    EXPECT_EQ(reply.status, row.status) << row.name;
    if (row.location) {
      EXPECT_EQ(reply.header("Location"), row.location) << row.name;
    }
    if (row.status == 421) {
      EXPECT_EQ(reply.body, "") << row.name;
    }
    // Every cookie set on the network address is for HTTPS only.
    for (const std::string& value : reply.values("Set-Cookie")) {
      EXPECT_NE(value.find("; Secure"), std::string::npos) << row.name << ": " << value;
    }
    if (row.shows_library) {
      EXPECT_NE(reply.body.find(PAGE_TITLE), std::string::npos) << row.name;
    } else {
      expect_nothing_private(reply, row.name);
    }
  }
  // None of the refused writes changed anything.
  with_home(*home_, [] {
    db::PooledConnection db = db::get_db();
    EXPECT_EQ(db->query_int("SELECT count(*) FROM pages WHERE url = ?", PAGE_URL), 1);
    EXPECT_EQ(db->query_int("SELECT count(*) FROM pages"), 1);
  });
}

// Every POST route, with a valid CSRF token but without sign-in, changes nothing.
TEST_F(NetworkAccessTest, PostsWithoutSignInChangeNothing) {
  const std::string csrf = csrf_token();
  const Counts before = counts();
  const handlers::RouteTable& routes = handlers::page_routes();
  std::vector<std::string> targets;
  for (const auto& route : routes.post_exact) targets.emplace_back(route.path);
  for (const auto& route : routes.post_by_id) targets.push_back(std::string(route.prefix) + "1");
  const std::string body = "_csrf=" + csrf +
                           "&url=https%3A%2F%2Fsaved.example%2F&site_name=Hacked&new_password=aaaaaaaaaaaaaa"
                           "&listen_address=0.0.0.0%3A1&ids=1&action=delete&template=x&manual_title=t"
                           "&manual_description=d&dest_hash=00112233445566778899aabbccddeeff";
  for (const std::string& target : targets) {
    if (target == "/login") continue;
    const RawReply reply = request("POST", target, "Cookie: _csrf=" + csrf + "\r\n", body);
    EXPECT_TRUE(reply.status == 303 || reply.status == 401) << target << " answered " << reply.status;
    expect_nothing_private(reply, target);
  }
  EXPECT_EQ(counts(), before);
}

// Wrong passwords: five are answered "Wrong password." (nothing else said), the sixth and later
// are refused for a while with one line on standard output for the streak; after the wait the
// right password signs in, with the cookie's attributes, and a next that leads off the site is
// replaced by "/". The session then opens every page; sign-out ends it.
TEST_F(NetworkAccessTest, GuessingIsLimitedAndSignInWorks) {
  const std::string csrf = csrf_token();
  const std::string cookie = "Cookie: _csrf=" + csrf + "\r\n";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const RawReply wrong = request("POST", "/login", cookie, login_body(csrf, "wrong guess " + std::to_string(attempt)));
    EXPECT_EQ(wrong.status, 401) << attempt;
    EXPECT_NE(wrong.body.find("Wrong password."), std::string::npos);
    EXPECT_TRUE(wrong.header("Set-Cookie").find("__Host-") == std::string::npos);
  }
  const auto refused_at = std::chrono::steady_clock::now();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const RawReply refused = request("POST", "/login", cookie, login_body(csrf, PASSWORD));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.header("Set-Cookie").find("__Host-"), std::string::npos);
  }
  EXPECT_TRUE(murelin_->wait_for_line(std::string("Sign-in refused for ") + CLIENT_ADDRESS, 2s));
  std::this_thread::sleep_for(100ms);
  int refusal_lines = 0;
  for (const std::string& line : murelin_->lines()) {
    if (line.rfind(std::string("Sign-in refused for ") + CLIENT_ADDRESS, 0) == 0) ++refusal_lines;
  }
  EXPECT_EQ(refusal_lines, 1);
  EXPECT_EQ(counts().sessions, 0);

  std::this_thread::sleep_until(refused_at + 1100ms);
  const RawReply signed_in = request("POST", "/login", cookie, login_body(csrf, PASSWORD, "%2F%2Fevil.example%2F"));
  ASSERT_EQ(signed_in.status, 303) << signed_in.raw;
  EXPECT_EQ(signed_in.header("Location"), "/");
  std::string session;
  for (const std::string& value : signed_in.values("Set-Cookie")) {
    std::smatch match;
    if (!std::regex_match(value, match, std::regex("__Host-murelin_session=([0-9a-f]{64}); (.*)"))) continue;
    session = match[1];
    EXPECT_EQ(match[2], "Secure; HttpOnly; SameSite=Lax; Path=/; Max-Age=2592000");
  }
  ASSERT_FALSE(session.empty()) << signed_in.raw;
  const Counts after = counts();
  EXPECT_EQ(after.sessions, 1);
  // Only a digest is stored.
  with_home(*home_, [&] {
    db::PooledConnection db = db::get_db();
    EXPECT_EQ(db->query_int("SELECT count(*) FROM sessions WHERE digest = ?", session).value_or(0), 0);
    EXPECT_EQ(db->query_int("SELECT count(*) FROM sessions WHERE digest = ?", db::session_digest(session)).value_or(0), 1);
  });

  const std::string with_session = "Cookie: _csrf=" + csrf + "; __Host-murelin_session=" + session + "\r\n";
  const RawReply search = request("GET", "/?q=garden", with_session);
  EXPECT_EQ(search.status, 200);
  EXPECT_NE(search.body.find(PAGE_TITLE), std::string::npos);
  const RawReply settings = request("GET", "/style", with_session);
  EXPECT_NE(settings.body.find("signed-in devices"), std::string::npos);
  EXPECT_NE(settings.body.find(CLIENT_ADDRESS), std::string::npos);
  EXPECT_EQ(request("GET", "/login?next=%2F%5Cevil.example", with_session).header("Location"), "/");
  EXPECT_EQ(request("GET", "/login?next=%2Ftags", with_session).header("Location"), "/tags");

  const RawReply out = request("POST", "/logout", with_session, "_csrf=" + csrf);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(counts().sessions, 0);
  EXPECT_EQ(request("GET", "/", with_session).status, 303);
}

// Plain HTTP on the HTTPS port gets no page; TLS below 1.2 gets no handshake; the certificate
// is the one whose fingerprint was printed at start.
// The backup is sent from its file in pieces: over HTTPS it arrives whole, with its length.
TEST_F(NetworkAccessTest, BackupDownloadArrivesWholeOverHttps) {
  const std::string csrf = csrf_token();
  const RawReply reply = request("GET", "/export/backup.db", direct_session(csrf).second);
  end_sessions();
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_EQ(reply.body.rfind(std::string("SQLite format 3\0", 16), 0), 0u);
  EXPECT_NE(reply.body.find(PAGE_TITLE), std::string::npos);
}

// The account's routes, asked by a read-write and a read-only token, on the network listener
// and on loopback, each with a valid CSRF token beside the token: a JSON 403 naming what a token
// cannot do (or, for a read-only token's POST, that it may only read), and nothing changes.
// A signed-in browser still reaches them there.
TEST_F(NetworkAccessTest, TokensNeverReachTheAccountOnEitherListener) {
  const std::string csrf = csrf_token();
  ASSERT_FALSE(csrf.empty());
  const auto [session_id, session_cookie] = direct_session(csrf);
  std::int64_t other_token = 0;
  with_home(*home_, [&] { other_token = db::create_api_token("tablet", false).token.id; });
  struct Row {
    std::string method, target, body;
  };
  const std::string form = "_csrf=" + csrf;
  const std::vector<Row> rows = {
      {"GET", "/style", ""},
      {"GET", "/export/backup.db", ""},
      {"POST", "/style/tokens", form + "&token_name=minted"},
      {"POST", "/style/tokens/revoke/" + std::to_string(other_token), form},
      {"POST", "/network", form + "&listen_address=0.0.0.0%3A9443&allowed_hosts=evil.example&tls_cert=%2Ftmp%2Fc&tls_key=%2Ftmp%2Fk"},
      {"POST", "/password", form + "&current_password=" + std::string(PASSWORD) + "&new_password=attacker+chosen+1"},
      {"POST", "/sessions/revoke/" + std::to_string(session_id), form},
      {"POST", "/style", form + "&site_name=Hacked&template=%3Cscript%3E%7B%7Bcontent%7D%7D"},
      {"POST", "/style/reset", form},
  };
  const Counts before = counts();
  ASSERT_EQ(before.sessions, 1);
  for (const Row& row : rows) {
    for (const auto& [token, read_only] : {std::pair{write_token_, false}, std::pair{read_only_token_, true}}) {
      const std::string headers = "Authorization: Bearer " + token + "\r\nCookie: _csrf=" + csrf + "\r\n";
      RawReply network = request(row.method, row.target, headers, row.body);
      RawReply loopback;
      server_net_->run([&] {
        std::string text = row.method + " " + row.target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
        if (row.method == "POST") {
          text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(row.body.size()) +
                  "\r\n";
        }
        loopback = murelin::testing::raw_request(murelin_->port(), text + "\r\n" + row.body);
      });
      for (const auto& [listener, reply] : {std::pair{"network", &network}, std::pair{"loopback", &loopback}}) {
        const std::string what = row.method + " " + row.target + " on " + listener +
                                 (read_only ? " with a read-only token" : " with a read-write token");
        EXPECT_EQ(reply->status, 403) << what;
        EXPECT_NE(reply->header("Content-Type").find("application/json"), std::string::npos) << what;
        EXPECT_NE(reply->body.find("\"error\""), std::string::npos) << what;
        // The network gate refuses a read-only token's POST before routing, as read-only.
        if (!read_only || row.method == "GET" || std::string(listener) == "loopback") {
          EXPECT_NE(reply->body.find("An API token cannot "), std::string::npos) << what << ": " << reply->body;
        }
        expect_nothing_private(*reply, what);
        EXPECT_EQ(reply->body.find("SQLite format"), std::string::npos) << what;
        EXPECT_EQ(counts(), before) << what;
      }
    }
  }
  // The signed-in browser reaches the same page, and so does loopback without a token.
  EXPECT_EQ(request("GET", "/style", session_cookie).status, 200);
  RawReply own;
  server_net_->run([&] { own = murelin::testing::http_get(murelin_->port(), "/style"); });
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("API tokens"), std::string::npos);
  end_sessions();
}

TEST_F(NetworkAccessTest, PlainHttpAndOldTlsAreRefused) {
  std::string raw;
  bool closed = false;
  client_net_->run([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(NETWORK_PORT);
    inet_pton(AF_INET, SERVER_ADDRESS, &target.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    const std::string text = "GET / HTTP/1.1\r\nHost: 198.18.29.1:8443\r\n\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(raw.find("HTTP/"), std::string::npos) << raw;

  client_net_->run([&] {
    murelin::testing::TlsConnection old(SERVER_ADDRESS, NETWORK_PORT);
    old.set_max_version(TLS1_1_VERSION);
    EXPECT_FALSE(old.handshake());
    murelin::testing::TlsConnection current(SERVER_ADDRESS, NETWORK_PORT);
    ASSERT_TRUE(current.handshake());
    EXPECT_EQ(current.peer_fingerprint(), fingerprint_);
  });
  EXPECT_EQ(fingerprint_.size(), 95u);
}

// A device that trusts only the authority downloaded from the engine verifies the network
// address; the authority's key stays private to its owner.
TEST_F(NetworkAccessTest, DownloadedAuthorityVerifiesTheNetworkAddress) {
  const RawReply unsigned_in = request("GET", "/certificate-authority.crt");
  EXPECT_EQ(unsigned_in.status, 303);
  const RawReply download =
      request("GET", "/certificate-authority.crt", "Authorization: Bearer " + write_token_ + "\r\n");
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.header("Content-Type"), "application/x-x509-ca-cert");
  EXPECT_EQ(download.body.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);

  struct {
    std::string name;
    bool verified;
  } cases[] = {{SERVER_ADDRESS, true}, {"198.18.29.9", false}, {"elsewhere.example", false}};
  client_net_->run([&] {
    for (const auto& c : cases) {
      murelin::testing::TlsConnection connection(SERVER_ADDRESS, NETWORK_PORT);
      connection.verify_with(download.body, c.name);
      EXPECT_EQ(connection.handshake(), c.verified) << c.name;
    }
    // Without the authority nothing verifies.
    murelin::testing::TlsConnection untrusting(SERVER_ADDRESS, NETWORK_PORT);
    untrusting.verify_with("", SERVER_ADDRESS);
    EXPECT_FALSE(untrusting.handshake());
  });
  const std::filesystem::path tls = std::filesystem::path(*home_) / ".murelin" / "tls";
  EXPECT_EQ(std::filesystem::status(tls / "ca-key.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(tls).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// Loopback stays as it was: no sign-in, its own Host rule and the CSRF check.
TEST_F(NetworkAccessTest, LoopbackIsUnchanged) {
  murelin::testing::RawReply home, foreign, forged;
  server_net_->run([&] {
    home = murelin::testing::http_get(murelin_->port(), "/?q=garden");
    foreign = murelin::testing::raw_request(murelin_->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    forged = murelin::testing::http_post(murelin_->port(), "/style", "site_name=Hacked", "abc");
  });
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.status_line.rfind("HTTP/1.0 200", 0), 0u);
  EXPECT_NE(home.body.find(PAGE_TITLE), std::string::npos);
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(counts().site_name, SITE_NAME);
}

// Start-up refuses network access without a password and with a malformed address.
TEST(NetworkAccessStartTest, NeedsPasswordAndAddress) {
  for (const auto& [address, expected] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:9443", "network access needs a password"}, {"[::1]", "is not ADDRESS:PORT"}}) {
    MurelinProcess::Options options;
    options.args = {"--listen", address};
    options.wait_until_running = false;
    MurelinProcess murelin(options);
    EXPECT_EQ(murelin.wait_exit(20s), 1) << address;
  }
}

// --set-password reads one line from standard input when it is not a terminal: a short one is
// refused with a non-zero exit and the old password stays; a good one is stored as argon2id.
TEST(NetworkAccessStartTest, SetPasswordFromStandardInput) {
  murelin::testing::TempHome home(false);
  auto run = [&](const std::string& line) {
    const std::string command = "printf '%s\\n' '" + line + "' | HOME='" + home.path() + "' '" +
                                murelin::testing::murelin_executable() + "' --set-password > /dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  auto stored = [&] {
    db::clear_pool();
    return db::get_setting("password_hash", "");
  };
  EXPECT_EQ(run("long enough secret"), 0);
  const std::string first = stored();
  EXPECT_EQ(first.rfind("$argon2id$", 0), 0u) << first;
  EXPECT_EQ(first.find("long enough secret"), std::string::npos);
  EXPECT_TRUE(db::verify_password_hash(first, "long enough secret"));
  EXPECT_EQ(run("too short"), 1);
  EXPECT_EQ(stored(), first);
}

}  // namespace
}  // namespace murelin::app
