// Hostile input from the user's side of the system: a page template and a name holding script,
// and an import whose entries all point at addresses the fetcher must not reach.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "library/index.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "pages/routes.h"
#include "store/db.h"
#include "support/temp_home.h"
#include "web/json.h"
#include "web/templates.h"
#include "support/private_network.h"

namespace murelin::handlers {
namespace {

using testing::DatabaseTest;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The request as the browser sends it: POSTs carry a matching CSRF cookie and field.
Response send(const std::string& method, const std::string& path,
              std::initializer_list<std::pair<std::string, std::string>> fields = {}) {
  Request request;
  request.method = method;
  request.path = path;
  if (method == "POST") {
    request.cookies.set("_csrf", "token-of-this-test");
    request.body.append("_csrf", "token-of-this-test");
  }
  for (const auto& [name, value] : fields) request.body.append(name, value);
  return dispatch_page_request(request);
}

using HostileTemplateTest = DatabaseTest;

// The template is the user's own markup and is served as written on the pages it wraps. Where
// stored text is placed as text (the template in its textarea, the name everywhere) it is
// escaped, so it cannot close its element and run; the settings page never uses the custom
// template, so a broken or hostile one can always be reset from there.
TEST_F(HostileTemplateTest, ScriptInTheTemplateOrNameNeverRunsWhereTheyAreShownAsText) {
  const std::string hostile_template = "</textarea><script>alert('template')</script><main>{{content}}</main>";
  const std::string hostile_name = "</title><script>alert('name')</script>";
  Response saved = send("POST", "/style", {{"template", hostile_template}, {"site_name", hostile_name}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(db::get_setting("custom_template"), hostile_template);
  EXPECT_EQ(db::get_setting("site_name"), hostile_name);

  for (const Response& settings : {saved, send("GET", "/style")}) {
    EXPECT_FALSE(contains(settings.body, "<script")) << "no element of script on the settings page";
    EXPECT_TRUE(contains(settings.body, ">" + templates::esc(hostile_template) + "</textarea>"));
    EXPECT_TRUE(contains(settings.body, "<b><a href=\"/\">" + templates::esc(hostile_name) + "</a></b>"));
    EXPECT_TRUE(contains(settings.body, "+ save to " + templates::esc(hostile_name) + "</a>"));
  }

  // Other pages take the user's template as it was written.
  const Response about = send("GET", "/about");
  EXPECT_TRUE(contains(about.body, "</textarea><script>alert('template')</script><main>"));
  EXPECT_FALSE(contains(about.body, "alert('name')</script>"));

  // Reset brings the navigation template back, and with it the name, escaped.
  send("POST", "/style/reset");
  const std::string page = send("GET", "/about").body;
  EXPECT_FALSE(contains(page, "<script"));
  EXPECT_TRUE(contains(page, templates::esc(hostile_name)));
  EXPECT_EQ(db::get_setting("site_name"), hostile_name);
}

// Counts connections to port 80, 443 and 8080 on every address of the test's namespace.
class ConnectionCounter {
 public:
  ConnectionCounter() {
    for (int port : {80, 443, 8080}) {
      listen_on(AF_INET, port);
      listen_on(AF_INET6, port);
    }
  }
  ~ConnectionCounter() {
    for (int fd : listeners_) close(fd);
  }
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  // Connections waiting to be accepted (connecting needs no accept, so none is missed).
  int pending() const {
    int count = 0;
    for (int fd : listeners_) {
      pollfd ready{fd, POLLIN, 0};
      while (poll(&ready, 1, 0) > 0) {
        int connection = accept(fd, nullptr, nullptr);
        if (connection < 0) break;
        close(connection);
        ++count;
      }
    }
    return count;
  }

 private:
  void listen_on(int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      length = sizeof *v4;
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      length = sizeof *v6;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
      close(fd);
      throw std::runtime_error("cannot listen on port " + std::to_string(port));
    }
    listeners_.push_back(fd);
  }

  std::vector<int> listeners_;
};

// The blocked targets, each in a form a hostile export file might use.
const std::vector<std::string> BLOCKED_URLS = {
    "http://127.0.0.1/",           "https://127.0.0.1/admin",        "http://127.0.0.1:8080/",
    "http://localhost/",           "https://LOCALHOST/",             "http://10.0.0.1/",
    "https://10.255.255.254/x",    "http://172.16.0.1/",             "https://172.31.255.1/",
    "http://192.168.0.1/",         "https://192.168.1.1/setup",      "http://169.254.169.254/latest/meta-data/",
    "https://169.254.169.254/",    "http://0.0.0.0/",                "http://[::1]/",
    "https://[::1]:8080/",         "http://[::ffff:127.0.0.1]/",     "http://[::ffff:169.254.169.254]/",
    "http://[fc00::1]/",           "https://[fd12:3456::1]/",        "http://[fe80::1]/",
    "http://2130706433/",          "http://0x7f000001/",             "http://127.1/",
    "http://user:pass@127.0.0.1/",
};

class BlockedImportTest : public DatabaseTest {
 protected:
  void SetUp() override {
    if (!testing::enter_test_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
    // The blocked addresses exist in the namespace, so a connection to any of them would succeed.
    for (const char* address : {"10.0.0.1/32", "10.255.255.254/32", "172.16.0.1/32", "172.31.255.1/32", "192.168.0.1/32",
                                "192.168.1.1/32", "169.254.169.254/32", "fc00::1/128", "fd12:3456::1/128"}) {
      const std::string command = std::string("ip addr add ") + address + " dev lo 2>/dev/null";
      std::system(command.c_str());
    }
  }
};

TEST_F(BlockedImportTest, EveryEntryIsRefusedWithoutAConnectionAndNothingIsSaved) {
  ConnectionCounter counter;
  // Each target on its own fails with the guard's message.
  for (const std::string& url : BLOCKED_URLS) {
    try {
      db::index_url(url);
      ADD_FAILURE() << url << " was saved";
    } catch (const ValueError& failure) {
      EXPECT_EQ(std::string(failure.what()).rfind("URL resolves to blocked address: ", 0), 0u)
          << url << ": " << failure.what();
    } catch (const std::exception& failure) {
      ADD_FAILURE() << url << " failed otherwise: " << failure.what();
    }
  }

  db::get_db()->execute("INSERT INTO pages (url, title, body, note) VALUES ('https://kept.example/', 'kept', 'b', 'n')");
  List entries;
  for (std::size_t i = 0; entries.size() < 100; ++i) {
    const std::string& url = BLOCKED_URLS[i % BLOCKED_URLS.size()];
    entries.push_back(Map{{"url", url + (i < BLOCKED_URLS.size() ? "" : "#" + std::to_string(i))}, {"note", "n"}});
  }
  const auto start = Clock::now();
  FormFields body;
  body.append("data", to_json(entries));
  const std::string html = handle_import_submit(body).body;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(contains(html, "<p>Imported 0 pages. 100 errors.</p>"));
  EXPECT_LT(seconds, 10);
  EXPECT_EQ(counter.pending(), 0);
  EXPECT_EQ(*db::get_db()->query_int("SELECT COUNT(*) FROM pages"), 1);
  // The counter does see a connection to one of those addresses.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in metadata{};
  metadata.sin_family = AF_INET;
  metadata.sin_port = htons(80);
  inet_pton(AF_INET, "169.254.169.254", &metadata.sin_addr);
  EXPECT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&metadata), sizeof metadata), 0);
  EXPECT_EQ(counter.pending(), 1);
  close(probe);
  EXPECT_EQ(*db::get_db()->query_text("SELECT url || note FROM pages"), "https://kept.example/n");
}

}  // namespace
}  // namespace murelin::handlers
