/*
 * Drives a real HttpServer over loopback sockets and compares the raw bytes it answers with what
 * the gateway should send. The fixture puts a fake dispatcher in GatewayState::local_dispatch,
 * which records the requests it receives and picks its answer by path. A test sends a hand-written
 * request, checks the reply, and then reads the recorded request to see what the gateway parsed
 * from it. Refusals are proved by the record not growing. The record is shared between the
 * server's side and the test thread, so a mutex guards it. One further test checks the target and
 * host functions without a server.
 */
#include "web/gateway.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/raw_http.h"
#include "support/temp_home.h"
#include "web/body_file.h"
#include "web/gateway_handler.h"

namespace murelin::gateway {
namespace {

using murelin::testing::RawConnection;
using murelin::testing::RawReply;
using murelin::testing::raw_request;
using namespace std::chrono_literals;

// Starts a server for a test and stops it afterwards. The dispatcher captures this, so the server
// thread has to be joined before the fixture's members go away.
class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayState::local_dispatch = [this](const Request& request) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the path is looked at, so even /fail, which throws, leaves an entry.
      seen_.push_back(request);
      // The message holds a line break, a fake header and a three-byte character, which would
      // split the status line if copied into it unchanged.
      if (request.path == "/fail") throw std::runtime_error("broken\r\nInjected: yes \xE2\x82\xAC");
      Response response;
      if (request.path == "/file") {
        // The temporary stream is destroyed at the end of this statement, so the bytes are flushed
        // and the file closed before BodyFile gets the path.
        std::ofstream(file_path_, std::ios::binary) << file_bytes_;
        response.content_type = "application/octet-stream";
        response.body_file = std::make_shared<BodyFile>(file_path_, /*remove_name=*/true);
        return response;
      }
      if (request.path == "/redirect") {
        response.status = 302;
        response.headers.set("Location", "/pages");
        response.headers.set("Set-Cookie", "_csrf=t; SameSite=Strict; HttpOnly; Path=/");
        return response;
      }
      response.body = "<p>hello</p>";
      response.headers.set("Set-Cookie", "_csrf=t; SameSite=Strict; HttpOnly; Path=/");
      // This and the next two headers have names the gateway also sends itself, which lets the
      // header test see that both sets reach the client.
      response.headers.set("X-Frame-Options", "DENY");
      response.headers.set("X-Content-Type-Options", "nosniff");
      response.headers.set("Content-Security-Policy", "dispatcher-policy");
      return response;
    };
    ServerLimits limits;
    // Short enough for the silent-client test to see the timeout, yet longer than the 1000ms that
    // test allows a quick reply.
    limits.read_timeout = 1500ms;
    // Small, so that bodies of 2000 or 5000 bytes are already too large.
    limits.max_body = 1024;
    // Port 0 lets the system pick a free port, which must then be read back from the server.
    server_ = std::make_unique<HttpServer>("127.0.0.1", 0, limits);
    port_ = server_->port();
    // Set before the serving thread starts, so no request can be handled with an older value.
    GATEWAY_PORT = port_;
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // stop() has to come first, because join() waits until serve_forever() returns. Destroying a
    // thread that is still joinable would end the whole test program.
    server_->stop();
    thread_.join();
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server runs. At
  // least one request must have been dispatched, since back() on an empty vector is undefined.
  Request last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.back();
  }
  // Taken before and after a request, an equal count shows that the request was refused without
  // reaching the dispatcher.
  std::size_t seen_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_.size();
  }

  // What /file answers: a file several pieces long, of bytes of every value.
  const std::filesystem::path file_path_ = std::filesystem::path(testing::make_temp_dir()) / "reply.bin";
  const std::string file_bytes_ = [] {
    std::string bytes(300000, '\0');
    // Gives a fixed, repeatable pattern: byte 0 is 0, and byte 1 is 7919 >> 3 = 989, which the
    // cast cuts to 221. A piece lost or sent out of order would therefore show in the comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    return bytes;
  }();
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Request> seen_;
};

TEST_F(GatewayTest, HtmlPageCarriesHeadersInOrderWithDuplicates) {
  RawReply reply = raw_request(port_, "GET /pages?p=2 HTTP/1.1\r\nHost: localhost:1\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  // The gateway's own headers come first and the dispatcher's follow in the order they were set.
  // Equal names are neither merged nor replaced, so X-Frame-Options stands here twice.
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Referrer-Policy",
                                             "X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy",
                                             "Set-Cookie", "X-Frame-Options", "X-Content-Type-Options",
                                             "Content-Security-Policy"}));
  // front() is the gateway's policy; the dispatcher's "dispatcher-policy" is the later one.
  EXPECT_EQ(reply.values("Content-Security-Policy").front(),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  // No length is sent for a page, so the client knows the body has ended when the connection
  // closes, as checked below.
  EXPECT_EQ(reply.header("Content-Length"), "");
  EXPECT_EQ(reply.body, "<p>hello</p>");
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(last().path, "/pages");
  EXPECT_EQ(last().query.first("p"), "2");
}

TEST_F(GatewayTest, BuildsRequestMapFromTargetCookiesHostAndBody) {
  // The target is in absolute form with a fragment, so p must come out as "2" and not "2#frag". Of
  // the two theme cookies the later wins, and the second Cookie header is not read.
  raw_request(port_, "GET http://localhost:8080/pages?p=2#frag HTTP/1.1\r\nCookie: _csrf=abc; theme=dark; junk; theme=light\r\n"
                     "Cookie: second=1\r\n\r\n");
  Request seen = last();
  EXPECT_EQ(seen.path, "/pages");
  EXPECT_EQ(seen.query.first("p"), "2");
  EXPECT_EQ(seen.cookies.get("_csrf"), "abc");
  EXPECT_EQ(seen.cookies.get("theme"), "light");
  EXPECT_FALSE(seen.cookies.contains("second"));
  // The port is the one the server listens on, not the 8080 written in the target.
  EXPECT_EQ(seen.gateway_host, "localhost:" + std::to_string(port_));  // no Host header

  std::string body = "a=1&b=caf%C3%A9&a=2";
  // The escaped body is 19 bytes long, and the length counts those bytes, not the decoded text.
  // Both values of a are kept, in order.
  raw_request(port_, "POST /add HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  seen = last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.gateway_host, "127.0.0.1");
  EXPECT_EQ(seen.body.all("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.body.first("b"), "caf\xC3\xA9");

  raw_request(port_, "POST /add HTTP/1.1\r\nHost: [::1]:9\r\n\r\n");
  // A POST without Content-Length is dispatched with an empty body. Had it been refused, last()
  // would still return the previous request, whose body has fields.
  EXPECT_TRUE(last().body.empty());
}

TEST_F(GatewayTest, PatchAndDeleteCarryTheirJsonBodyAndAuthorization) {
  for (const std::string method : {"PATCH", "DELETE", "POST"}) {
    const std::string body = R"({"note": "caf\u00e9"})";
    const RawReply reply = raw_request(
        port_, method + " /api/pages/3 HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer murelin_abc\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(reply.status, 200) << method;
    const Request seen = last();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.path, "/api/pages/3");
    EXPECT_EQ(seen.authorization, "Bearer murelin_abc");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.raw_body, body);
  }
  // Their bodies are held to the same limits as a POST's.
  const std::size_t before = seen_count();
  // 2000 bytes exceed max_body of 1024.
  EXPECT_EQ(raw_request(port_, "PATCH /api/pages/3 HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a'))
                .status,
            413);
  // The byte FF is not valid UTF-8. The literal is split because "\xFFb" would be read as one
  // longer hex escape.
  EXPECT_EQ(raw_request(port_, "DELETE /api/pages/3 HTTP/1.1\r\nContent-Length: 3\r\n\r\na\xFF" "b").status, 400);
  EXPECT_EQ(seen_count(), before);
}

TEST_F(GatewayTest, MultipartBodyGivesFieldsAndUploadsAndMayBeLargerOnTheUploadPath) {
  const std::string file(5000, 'f');  // over this server's max_body of 1024
  const std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"_csrf\"\r\n\r\ntok\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"blank\"\r\n\r\n\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.html\"\r\n\r\n" +
                           file + "\r\n--XyZ--\r\n";
  // Takes the length from the content actually passed, so a shortened body fails in the multipart
  // parser and not as an incomplete request.
  auto post = [&](const std::string& path, const std::string& content) {
    return raw_request(port_, "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; "
                              "boundary=XyZ\r\nContent-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content);
  };
  // The query does not stop the path from getting the larger limit.
  EXPECT_EQ(post("/import/file?x=1", body).status, 200);
  const Request seen = last();
  // The field "blank" was sent with an empty value and is left out of the map altogether.
  EXPECT_EQ(seen.body, (FormFields{{"_csrf", {"tok"}}}));
  // Uploads are keyed by the field name "file", not by the filename "b.html".
  EXPECT_EQ(seen.uploads, (FormFields{{"file", {file}}}));

  // Elsewhere the ordinary body limit holds.
  std::size_t before = seen_count();
  EXPECT_EQ(post("/import", body).status, 413);
  // A malformed body is refused before dispatch, with what is wrong.
  RawReply malformed = post("/import/file", body.substr(0, body.size() - 9));
  // The nine characters cut off are the last line, --XyZ-- with its CRLF, so the file data has no
  // delimiter after it.
  EXPECT_EQ(malformed.status, 400);
  EXPECT_NE(malformed.body.find("Malformed multipart body: multipart body not closed by its final delimiter"),
            std::string::npos);
  EXPECT_EQ(post("/import/file", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\xFF\r\n--XyZ--").status,
            400);
  EXPECT_EQ(seen_count(), before);
}

TEST_F(GatewayTest, StandardErrorReplies) {
  struct {
    std::string request;
    int status;
  } cases[] = {
      {"HEAD / HTTP/1.1\r\n\r\n", 501},
      {"PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 501},
      {"GARBAGE\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'a'), 413},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\xFF" "b", 400},
      {"GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: localhost.evil.test:80\r\n\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nHost: evil.test\r\n\r\n", 200},
      // A target in absolute form names the host it is for, whatever the Host header says.
      {"GET https://evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http://evil.example:8080/pages HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 403},
      {"GET http://localhost@evil.example/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET //evil.example/pages HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
      {"GET http://localhost.evil.example/ HTTP/1.1\r\n\r\n", 403},
      {"GET http://127.0.0.1:8080/pages HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET http://[::1]/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    std::size_t before = seen_count();
    RawReply reply = raw_request(port_, c.request);
    EXPECT_EQ(reply.status, c.status) << c.request;
    if (c.status != 200) {
      EXPECT_EQ(seen_count(), before) << "dispatched: " << c.request;
      // The dispatcher sets this header on its pages, and an error reply goes out without it.
      EXPECT_EQ(reply.header("X-Frame-Options"), "");
    }
  }
}

// The authority of a target is what split_target drops: the host a request is judged by.
TEST(TargetAuthorityTest, NamesTheHostOfTheAbsoluteFormOnly) {
  struct {
    std::string target;
    std::optional<std::string> authority;
    std::string path;
  } cases[] = {
      {"/pages?p=2", std::nullopt, "/pages"},
      {"*", std::nullopt, "*"},
      {"http://localhost:8080/pages?p=2", "localhost:8080", "/pages"},
      {"HTTPS://Evil.Example", "Evil.Example", ""},
      {"http://user:pw@evil.example/a", "evil.example", "/a"},
      {"http://evil.example@localhost/a", "localhost", "/a"},
      {"//evil.example/a", "evil.example", "/a"},
      {"http://[::1]:8080?q", "[::1]:8080", ""},
      {"http:/pages", std::nullopt, "/pages"},
      {"http:///pages", "", "/pages"},
  };
  for (const auto& c : cases) {
    // The authority keeps its letter case and port but loses any user part; is_loopback_host does
    // the case-blind comparison.
    EXPECT_EQ(target_authority(c.target), c.authority) << c.target;
    std::string path, query;
    split_target(c.target, &path, &query);
    EXPECT_EQ(path, c.path) << c.target;
  }
  for (const char* host : {"localhost", "LOCALHOST:8080", "127.0.0.1", "[::1]:1"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"", "evil.example", "localhost.evil", "127.0.0.2", "[::1]x", "localhost:80a"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST_F(GatewayTest, FailingDispatchGivesSafe502AndLogLines) {
  ::testing::internal::CaptureStdout();
  RawReply reply = raw_request(port_, "GET /fail HTTP/1.1\r\nHost: localhost\r\n\r\n");
  raw_request(port_, "GET /redirect HTTP/1.1\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStdout();
  // CR and LF each become a space, hence the two spaces, and the three bytes of the euro sign
  // become a single question mark.
  EXPECT_EQ(reply.status_line, "HTTP/1.0 502 Gateway error: broken  Injected: yes ?");
  EXPECT_EQ(reply.header("Injected"), "");
  // The status line of a failure is logged before its request line and without the exception's
  // text. The redirect logs its request line alone.
  EXPECT_EQ(log, "[Gateway] 502\n[Gateway] GET /fail HTTP/1.1\n[Gateway] GET /redirect HTTP/1.1\n");
}

TEST_F(GatewayTest, RedirectHasLocationAndNoBody) {
  RawReply reply = raw_request(port_, "GET /redirect HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 302 Found");
  EXPECT_EQ(reply.header("Location"), "/pages");
  EXPECT_EQ(reply.body, "");
}

TEST_F(GatewayTest, AFileBodyIsSentWholeWithItsLengthAndLeavesNothingBehind) {
  RawReply reply = raw_request(port_, "GET /file HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
  // Unlike a page, a file body announces its length.
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(file_bytes_.size()));
  // The /file answer sets no such header, so this one comes from the gateway.
  EXPECT_EQ(reply.header("X-Frame-Options"), "DENY");
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300000 raw bytes.
  EXPECT_TRUE(reply.body == file_bytes_) << reply.body.size() << " bytes";
  EXPECT_FALSE(std::filesystem::exists(file_path_));

  // A browser that leaves in the middle of a download ends it; the server goes on.
  {
    // The connection is closed at the end of this block with its reply unread.
    RawConnection early(port_);
    early.send("GET /file HTTP/1.1\r\n\r\n");
  }
  EXPECT_EQ(raw_request(port_, "GET / HTTP/1.1\r\n\r\n").body, "<p>hello</p>");
  EXPECT_FALSE(std::filesystem::exists(file_path_));
  std::filesystem::remove_all(file_path_.parent_path());
}

TEST_F(GatewayTest, SilentClientDoesNotHoldOthersAndIsClosed) {
  RawConnection silent(port_);
  RawConnection slow(port_);
  slow.send("GET /first HTTP/1.1\r\n");  // half a request, finished later
  // The 1000ms allowed here is less than the read timeout of 1500ms, so the reply cannot have
  // waited for the other two connections to time out.
  RawReply quick = raw_request(port_, "GET /quick HTTP/1.1\r\n\r\n", 1000ms);
  EXPECT_EQ(quick.status, 200);
  slow.send("\r\n");
  EXPECT_EQ(slow.read_reply(1000ms).status, 200);
  RawReply nothing = silent.read_reply(5000ms);
  EXPECT_TRUE(nothing.closed);
  // The silent connection is closed without a single byte, not even an error reply.
  EXPECT_EQ(nothing.raw, "");
}

}  // namespace
}  // namespace murelin::gateway
