// Support of the crash-consistency checks (crash_test.cpp): seeded kill moments, homes and
// restartable nodes of the program, form requests, and the checks that hold after any kill.
// Everything here runs on the test's main thread unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "store/sqlite.h"
#include "support/murelin_process.h"
#include "support/raw_http.h"

namespace murelin::app::crash {

using Clock = std::chrono::steady_clock;

// Kill moments of one scenario, drawn from a generator seeded by MURELIN_CRASH_SEED (a fixed
// default when unset) and the scenario's name, so the same seed gives the same moments on
// every build.
// rounds() is MURELIN_CRASH_ROUNDS (default 2).
class KillMoments {
 public:
  explicit KillMoments(const std::string& scenario);
  int rounds() const { return rounds_; }
  // A random delay from low to high. Failures name the seed and the kill number, so the same
  // delay can be drawn again.
  std::chrono::milliseconds next(int round, std::chrono::milliseconds low, std::chrono::milliseconds high);

 private:
  std::string scenario_;
  std::uint64_t seed_;
  int rounds_;
  std::mt19937_64 generator_;
};

// A home prepared as MurelinProcess::prepare_home does (transport on loopback, no automatic
// interface), removed with everything in it when destroyed. Declare it before the nodes using it.
class Home {
 public:
  explicit Home(int transport_port = 1, const std::string& extra_interfaces = "");
  ~Home();
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs fn with HOME pointing at home and an emptied connection pool, then restores both.
void at_home(const std::string& home, const std::function<void()>& fn);
void set_setting(const std::string& home, const std::string& key, const std::string& value);
// Copies the generated stand-in embedder (made once per test program by the fixture script)
// where the program on home looks for its model, so nothing is downloaded. Fails the test when
// the script cannot run.
void install_fixture_embedder(const std::string& home);

// A loopback port free at this moment.
int free_loopback_port();

// The program on one home, started and killed again and again. Each start gets a port of its own.
class Node {
 public:
  explicit Node(const std::string& home) : home_(home) {}
  // Starts the program and waits until it runs; throws std::runtime_error with what it printed
  // when it does not start within a minute.
  void start();
  bool running() const { return process_.has_value(); }
  // SIGKILL, then waits for the process to end.
  void kill() { process_.reset(); }
  int port() const { return port_; }
  const testing::MurelinProcess& process() const { return *process_; }

 private:
  std::string home_;
  std::optional<testing::MurelinProcess> process_;
  int port_ = 0;
};

// Lets writes to connections of a killed program fail with EPIPE instead of ending the test.
void survive_broken_pipes();

std::string form_quote(const std::string& text);
// A form POST carrying a CSRF token of the test's own (cookie and field).
testing::RawReply post(int port, const std::string& target, const std::string& fields,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));
testing::RawReply get(int port, const std::string& target);
bool contains(const std::string& text, const std::string& part);
// Sends the POST from a thread of its own and kills the node delay after it was sent.
void kill_during(Node& node, const std::string& target, const std::string& fields, std::chrono::milliseconds delay);
std::chrono::milliseconds ms(Clock::duration duration);

std::int64_t count(db::Connection& conn, const std::string& sql);
// What holds after any kill (the program must not run on home): SQLite's integrity check, no
// broken foreign key, both full-text indexes equal to their content tables (one full-text row per
// row and none more), and every page's chunks complete.
void expect_sound_database(const std::string& home);
// The search (with a query), list, subscriptions and about pages answer 200.
void expect_serves_pages(int port);

}  // namespace murelin::app::crash
