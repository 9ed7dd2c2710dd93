/*
 * Drives the program through kills and restarts and checks what is left on disk. A test prepares a
 * Home, starts a Node on it, and lets kill_during send a form and kill the process after a delay,
 * which KillMoments can draw. The database is then inspected through at_home, in the test's own
 * process, while the node is down. HOME and the connection pool belong to the whole test process,
 * which is why at_home puts the variable back and empties the pool after each use.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/crash_support.h"
#include "store/db.h"
#include "support/temp_home.h"

namespace murelin::app::crash {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::MurelinProcess;

namespace {

// An unset and an empty variable both give fallback. Text that does not start with a number makes
// std::stoull throw.
std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::stoull(text) : fallback;
}

// Sent as both cookie and form field, so a test need not fetch a page first to obtain a token.
const std::string TOKEN(64, 'c');

}  // namespace

// ---------------------------------------------------------------------------------------------
// Kill moments

KillMoments::KillMoments(const std::string& scenario)
    : scenario_(scenario),
      seed_(env_number("MURELIN_CRASH_SEED", 1215)),
      rounds_(static_cast<int>(env_number("MURELIN_CRASH_ROUNDS", 2))) {
  // FNV-1a of the name: the same on every build, unlike std::hash.
  std::uint64_t hash = 1469598103934665603ull;
  // Mixed with the seed below, the hash gives each scenario its own sequence of delays under one
  // seed.
  for (unsigned char c : scenario) hash = (hash ^ c) * 1099511628211ull;
  generator_.seed(seed_ ^ hash);
}

// Each call advances the generator, so a delay depends on how many were drawn before it. To repeat
// one, make the same calls with the same bounds in the same order; round is only printed.
std::chrono::milliseconds KillMoments::next(int round, std::chrono::milliseconds low, std::chrono::milliseconds high) {
  // The distribution requires low <= high. A high below low is raised to it: 50 and 20 give 50.
  std::uniform_int_distribution<std::int64_t> pick(low.count(), std::max(low.count(), high.count()));
  const std::chrono::milliseconds delay(pick(generator_));
  std::cout << "[crash] " << scenario_ << " seed " << seed_ << " round " << round << ": kill after " << delay.count()
            << " ms" << std::endl;
  return delay;
}

// ---------------------------------------------------------------------------------------------
// Homes and nodes

Home::Home(int transport_port, const std::string& extra_interfaces) : path_(testing::make_temp_dir()) {
  MurelinProcess::prepare_home(path_, transport_port, extra_interfaces);
}

// The error code keeps remove_all from throwing, which in a destructor would end the test program.
Home::~Home() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void at_home(const std::string& home, const std::function<void()>& fn) {
  const char* old = std::getenv("HOME");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  // A pooled connection opened under the previous HOME would reach the wrong database. The second
  // call likewise drops those opened for home, so none outlives the visit.
  db::clear_pool();
  fn();
  db::clear_pool();
  // An unset HOME is unset again, as an empty value would not be the same thing.
  if (old) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

void set_setting(const std::string& home, const std::string& key, const std::string& value) {
  at_home(home, [&] { db::set_setting(key, value); });
}

// The port in address is zero, so bind lets the system choose a free one and getsockname reads it
// back. The socket is closed before returning, so another process could take the port before the
// caller does.
int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The system stores the port in network byte order.
  return ntohs(address.sin_port);
}

// Each start gets a port of its own: the port search skips ports whose closed connections linger
// (TIME_WAIT), and many restarts within a minute would use up its 20 ports.
void Node::start() {
  MurelinProcess::Options options;
  options.home = home_;
  options.args = {"--port", std::to_string(free_loopback_port())};
  // The waiting is done below instead, so that a failed start can be reported with the program's
  // output.
  options.wait_until_running = false;
  // emplace first destroys a process still held from an earlier start.
  process_.emplace(options);
  if (!process_->wait_for_line("Murelin running!", 60s) || !process_->wait_for_line(" in your browser", 2s)) {
    std::string output;
    // The output and exit status are collected before the reset, which destroys the object that
    // holds them.
    for (const auto& line : process_->lines()) output += "  " + line + "\n";
    const int status = process_->wait_exit(1s);
    // The process must be gone before its home is copied, or files could change during the copy.
    process_.reset();
    // The home goes with the test; a copy is kept for a look.
    const std::string kept = testing::make_temp_dir();
    std::error_code ignored;
    fs::copy(home_, kept, fs::copy_options::recursive, ignored);
    throw std::runtime_error("the program did not start (exit status " + std::to_string(status) +
                             ", -1: still running or ended by a signal; its home is copied to " + kept +
                             "); it printed:\n" + output);
  }
  const std::string prefix = "Open http://localhost:";
  for (const auto& line : process_->lines()) {
    // rfind at position 0 tests for the prefix. std::stoi stops at the first character that is not
    // a digit, so "8123/ in your browser" gives 8123. port() thus follows what the program
    // printed, not what it was asked for.
    if (line.rfind(prefix, 0) == 0) port_ = std::stoi(line.substr(prefix.size()));
  }
}

// The page server writes to connections of a program that the test kills; a write to such a
// connection must fail, not end the test program. A handler (rather than SIG_IGN) is reset by
// exec, so the program under test keeps the default.
void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Requests

std::string form_quote(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned because std::isalnum must not get a negative value, and a negative c would
  // index outside hex.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      // One byte becomes three characters: a space, 0x20, gives digits 2 and 0, so "%20". Text in
      // UTF-8 is quoted byte by byte.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

testing::RawReply post(int port, const std::string& target, const std::string& fields,
                       std::chrono::milliseconds timeout) {
  // fields is appended as it stands, so its names and values must already have gone through
  // form_quote where they need it. Content-Length below counts the token field too.
  const std::string body = "_csrf=" + TOKEN + (fields.empty() ? "" : "&" + fields);
  return testing::raw_request(port,
                              "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nCookie: _csrf=" + TOKEN +
                                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body,
                              timeout);
}

testing::RawReply get(int port, const std::string& target) {
  return testing::raw_request(port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 30s);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The delay runs from the creation of the thread, so a short one may kill the program before the
// request reaches it. The reply is dropped, as the kill may cut it off.
void kill_during(Node& node, const std::string& target, const std::string& fields, std::chrono::milliseconds delay) {
  const int port = node.port();
  // Captures copies of the port and the texts, and leaves node to the calling thread, which is
  // about to kill it.
  std::thread request([=] { post(port, target, fields, 300s); });
  std::this_thread::sleep_for(delay);
  node.kill();
  // A std::thread destroyed without a join ends the test program. Joining after the kill keeps the
  // wait short, since the program's end closes the connection.
  request.join();
}

// Rounds toward zero: 1.9 ms becomes 1.
std::chrono::milliseconds ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration);
}

// ---------------------------------------------------------------------------------------------
// Checks

std::int64_t count(db::Connection& conn, const std::string& sql) { return conn.query_int(sql).value_or(-1); }

void expect_sound_database(const std::string& home) {
  at_home(home, [] {
    // Lives only inside the lambda, so it is destroyed before at_home empties the pool.
    auto conn = db::get_db();
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check").value_or(""), "ok");
    EXPECT_FALSE(conn->query_text("PRAGMA foreign_key_check").has_value()) << "a row whose owner is gone";
    for (const std::string fts : {"pages_fts", "remote_pages_fts"}) {
      // With rank 1 the index is compared with its content table, not only with itself.
      try {
        // This is FTS5's command form of INSERT and adds no row. A mismatch comes back as an
        // error, caught here so that the second index is still checked.
        conn->exec("INSERT INTO " + fts + "(" + fts + ", rank) VALUES ('integrity-check', 1)");
      } catch (const db::SqliteError& e) {
        ADD_FAILURE() << fts << " disagrees with its content table: " << e.what();
      }
    }
    // FTS5 keeps one docsize row for each indexed row, so that table shows what the index holds.
    // This check and the next look in opposite directions, and together they prove that the ids
    // match. A query without a result counts as -1 and fails as well.
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM pages WHERE id NOT IN (SELECT id FROM pages_fts_docsize)"), 0)
        << "pages without their full-text row";
    EXPECT_EQ(count(*conn, "SELECT COUNT(*) FROM pages_fts_docsize WHERE id NOT IN (SELECT id FROM pages)"), 0)
        << "full-text rows without their page";
    EXPECT_EQ(count(*conn,
                    "SELECT COUNT(*) FROM remote_pages WHERE id NOT IN (SELECT id FROM remote_pages_fts_docsize)"),
              0)
        << "remote entries without their full-text row";
    EXPECT_EQ(count(*conn,
                    "SELECT COUNT(*) FROM remote_pages_fts_docsize WHERE id NOT IN (SELECT id FROM remote_pages)"),
              0)
        << "full-text rows without their remote entry";
    // A page's chunks are written together: indexes 0 to n-1, none missing; one per remote entry.
    EXPECT_EQ(count(*conn,
                    "SELECT COUNT(*) FROM (SELECT COUNT(*) AS n, MIN(chunk_index) AS lo, MAX(chunk_index) AS hi "
                    "FROM chunks WHERE page_id IS NOT NULL GROUP BY page_id) WHERE lo != 0 OR hi != n - 1"),
              0)
        << "pages with part of their chunks";
    // Only entries that have chunks form a group, so this counts those with two or more.
    EXPECT_EQ(count(*conn,
                    "SELECT COUNT(*) FROM (SELECT remote_page_id FROM chunks WHERE remote_page_id IS NOT NULL "
                    "GROUP BY remote_page_id HAVING COUNT(*) != 1)"),
              0);
  });
}

void expect_serves_pages(int port) {
  for (const char* target : {"/", "/?q=lighthouse+tides", "/pages", "/subscriptions", "/about"}) {
    // EXPECT rather than ASSERT, so that one failing page does not hide the others.
    EXPECT_EQ(get(port, target).status, 200) << target;
  }
}

// The generated stand-in embedder (made once per run), placed where the program looks for its
// model, so that pages and entries are embedded without any download.
void install_fixture_embedder(const std::string& home) {
  // A local static is built on the first call and destroyed when the test program ends, so the
  // script runs once however many homes need the models.
  static const struct Made {
    Made() : dir(testing::make_temp_dir()) {
      const std::string command =
          "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + dir + " >/dev/null";
      // ok is true only when the script ran and exited with 0.
      ok = std::system(command.c_str()) == 0;
    }
    ~Made() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
    std::string dir;
    bool ok = false;
  } made;
  // ASSERT_TRUE leaves only this function; the calling test runs on unless it checks for the
  // failure.
  ASSERT_TRUE(made.ok) << "needs Debian's python3-onnx and python3-numpy";
  const fs::path models = fs::path(home) / ".murelin/models/snowflake-arctic-embed-s";
  fs::create_directories(models);
  for (const auto& file : fs::directory_iterator(made.dir + "/embedder")) {
    // Overwriting allows a second call on the same home.
    fs::copy_file(file.path(), models / file.path().filename(), fs::copy_options::overwrite_existing);
  }
}

}  // namespace murelin::app::crash
