/*
 * Checks how the server starts: its command line, version lookup, choice of port and first served
 * page. Some tests call the app's functions directly, while others launch the program through
 * MurelinProcess and judge it by its exit code, output lines and files. The port tests first ask
 * free_run for an unused range, then occupy chosen ports with HeldPort so that the outcome of the
 * search is known in advance. Those sockets must outlive the search or process under test, since
 * destroying a HeldPort releases its port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "support/murelin_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace murelin::app {
namespace {

using murelin::testing::make_temp_dir;
using murelin::testing::MurelinProcess;
namespace fs = std::filesystem;

// Holds a loopback port bound (without address reuse) for its lifetime; port 0 picks one.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen is recorded rather than thrown, so callers can use construction as a
    // probe and must check ok() when they rely on the port being held.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 1) == 0;
    // Reading the address back gives the number the kernel picked when the caller passed 0.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_;
  bool ok_ = false;
  int port_ = 0;
};

// Finds a start port whose next `count` ports are all free at this moment.
int free_run(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // Candidates run from 20000 to 49999. The process id spreads concurrent test runs apart, and
    // each retry moves on by 101: process 1000 tries 27000, then 27101. A result of 0 means that
    // all 50 attempts failed, so callers assert against it.
    int start = 20000 + (getpid() * 37 + attempt * 101) % 30000;
    bool all_free = true;
    // Each probe is a temporary destroyed within its own statement, so the port is released again
    // before the next one is tried.
    for (int p = start; p < start + count && all_free; ++p) all_free = HeldPort(p).ok();
    if (all_free) return start;
  }
  return 0;
}

TEST(StartupTest, VersionPrintsAndCreatesNothing) {
  for (const char* flag : {"--version", "-v"}) {
    std::string home = make_temp_dir();
    MurelinProcess::Options options;
    options.home = home;
    options.args = {flag};
    // The program exits at once with these flags, so the constructor must not wait for it to
    // report that it is running.
    options.wait_until_running = false;
    MurelinProcess process(options);
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(10)), 0);
    ASSERT_TRUE(process.wait_for_line("Murelin ", std::chrono::seconds(2)));
    EXPECT_EQ(process.lines().size(), 1u);
    EXPECT_TRUE(fs::is_empty(home)) << "created files for " << flag;
    fs::remove_all(home);
  }
}

TEST(StartupTest, UsageErrorsExitWithTwo) {
  // The cases cover a non-numeric port, one above 65535, a negative one and an unknown option.
  for (std::vector<std::string> args : {std::vector<std::string>{"--port", "abc"}, {"--port", "70000"},
                                        {"--port", "-1"}, {"--bogus"}}) {
    MurelinProcess::Options options;
    options.args = args;
    options.wait_until_running = false;
    MurelinProcess process(options);
    EXPECT_EQ(process.wait_exit(std::chrono::seconds(10)), 2) << args[0] << " " << args.back();
  }
}

TEST(StartupTest, VersionLookupFallsBack) {
  std::string repo = make_temp_dir();
  std::string program = make_temp_dir();
  auto old_cwd = fs::current_path();
  // get_version receives only the program directory, so the repository it looks at is the one
  // around the current directory, which is state shared by the whole process.
  fs::current_path(repo);
  // Outside any repository: the VERSION file beside the program, else 0.0.0.
  EXPECT_EQ(get_version(program), "0.0.0");
  std::ofstream(program + "/VERSION") << "2.1\n";
  EXPECT_EQ(get_version(program), "2.1");
  if (std::system("git --version >/dev/null 2>&1") == 0) {
    ASSERT_EQ(std::system("git init -q . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m x && "
                          "git tag v1.4.0"),
              0);
    // The tag now wins over the VERSION file, and its leading "v" is dropped. A tag without that
    // prefix, such as release-2 below, comes back whole.
    EXPECT_EQ(get_version(program), "1.4.0");
    // The second tag sits on a new commit, which makes it the nearest one to HEAD.
    ASSERT_EQ(std::system("git -c user.email=t@t -c user.name=t commit -q --allow-empty -m y && git tag release-2"), 0);
    EXPECT_EQ(get_version(program), "release-2");
  }
  // Leave the repository before deleting it, so the process doesn't keep a removed directory as
  // its current one.
  fs::current_path(old_cwd);
  fs::remove_all(repo);
  fs::remove_all(program);
}

TEST(StartupTest, PortSearchSkipsTakenPorts) {
  int start = free_run(3);
  ASSERT_NE(start, 0);
  // Only the third port of the run stays free, so the search must land on start + 2. With a limit
  // of 2 it sees just the two held ports.
  HeldPort first(start), second(start + 1);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(find_available_port(start), start + 2);
  EXPECT_EQ(find_available_port(start, 2), start);  // none free: the start port itself
}

// A port whose only trace is a server-side connection in TIME_WAIT (what a restart leaves behind)
// counts as free, so the restarted server keeps its port.
TEST(StartupTest, PortSearchTreatsTimeWaitAsFree) {
  int start = free_run(2);
  ASSERT_NE(start, 0);
  {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(start));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the server closes first, so its side of the connection enters TIME_WAIT
    // The read returns once the server's close reaches the client, which fixes the order of the
    // two closes before the client closes its own end.
    char byte;
    (void)::read(client, &byte, 1);
    ::close(client);
    ::close(listener);
  }
  EXPECT_EQ(find_available_port(start), start);
}

// Surrounding spaces are accepted, while 0, 65536 and text fall outside the valid range of 1 to
// 65535 and give 4242 with a message on stdout.
TEST(StartupTest, TransportPortSettingFallsBackOnNonsense) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(transport_port_number("4965"), 4965);
  EXPECT_EQ(transport_port_number(" 80 "), 80);
  EXPECT_EQ(transport_port_number("0"), 4242);
  EXPECT_EQ(transport_port_number("65536"), 4242);
  EXPECT_EQ(transport_port_number("abc"), 4242);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("using 4242"), std::string::npos);
}

TEST(StartupTest, FreshHomeGetsDatabaseLinesAndServedPages) {
  int start = free_run(2);
  ASSERT_NE(start, 0);
  // Occupying the requested port forces the server onto start + 1, and the printed address must
  // show the port really used.
  HeldPort taken(start);
  MurelinProcess::Options options;
  options.args = {"--port", std::to_string(start)};
  MurelinProcess process(options);
  EXPECT_EQ(process.port(), start + 1);
  auto lines = process.lines();
  auto running = std::find(lines.begin(), lines.end(), "Murelin running!");
  ASSERT_NE(running, lines.end());
  ASSERT_NE(running + 1, lines.end());
  EXPECT_EQ(*(running + 1), "Open http://localhost:" + std::to_string(start + 1) + " in your browser");
  EXPECT_TRUE(fs::exists(process.home() + "/.murelin/index.db"));

  auto reply = murelin::testing::http_get(process.port(), "/");
  std::vector<std::string> names;
  // Names are collected in order with repeats kept, so the comparison pins both the header
  // sequence and the three security headers that appear twice.
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Referrer-Policy",
                                             "X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy",
                                             "Set-Cookie", "X-Frame-Options", "X-Content-Type-Options",
                                             "Content-Security-Policy"}));
  EXPECT_TRUE(process.wait_for_line("[Gateway] GET / HTTP/1.1", std::chrono::seconds(2)));
}

TEST(StartupTest, UnbindablePortEndsStartUp) {
  HeldPort held(0);
  ASSERT_TRUE(held.ok());
  // Every port of the search is taken when the search can only try the held one.
  MurelinProcess::Options options;
  options.args = {"--port", std::to_string(held.port())};
  options.wait_until_running = false;
  // The search moves past a taken port, so hold the next 19 as well when they are free.
  std::vector<std::unique_ptr<HeldPort>> others;
  // With held port 40000 this covers 40001 to 40019, 20 ports in all. A port that can't be bound
  // here is already in use elsewhere, so ok() isn't checked. The pointers let the vector grow
  // without copying a HeldPort, whose destructor would close the shared descriptor.
  for (int p = held.port() + 1; p < held.port() + 20; ++p) others.push_back(std::make_unique<HeldPort>(p));
  MurelinProcess process(options);
  EXPECT_NE(process.wait_exit(std::chrono::seconds(20)), 0);
  // The process has already exited, so a very short wait is enough to show the line never came.
  EXPECT_FALSE(process.wait_for_line("Murelin running!", std::chrono::milliseconds(10)));
}

}  // namespace
}  // namespace murelin::app
