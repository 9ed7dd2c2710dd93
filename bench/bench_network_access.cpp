// The cost of network access: a signed-in search page over HTTPS on a kept-alive connection
// against the same request on loopback HTTP (one connection per request, as the loopback
// listener answers), the session check alone, and one sign-in's argon2id verification.
//
// Targets: HTTPS p50 within 1.2 times the loopback p50; the session check under 0.1 ms; the
// verification between 0.2 and 1 s.
//
// Usage: bench_network_access [requests per measurement (default 300)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pages/routes.h"
#include "store/db.h"
#include "store/password.h"
#include "store/session_store.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "support/tls_http.h"
#include "web/gateway.h"
#include "web/network_gate.h"
#include "web/tls_certificate.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace murelin;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's list in measured order. The index is
// cut down to a whole number, with no interpolation: for 300 samples, p = 0.9 gives 0.9 * 299 =
// 269.1 and so element 269, counting from 0.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 300;
  murelin::testing::TempHome home;
  db::set_setting("semantic_search", "0");
  db::set_setting("use_reranker", "0");
  {
    db::PooledConnection db = db::get_db();
    // One transaction holds all 2000 inserts; without it SQLite would commit each row by itself
    // and the set-up would take far longer.
    db::Transaction transaction(*db);
    for (int i = 0; i < 2000; ++i) {
      db->execute("INSERT INTO pages (url, title, body) VALUES (?, ?, ?)", "https://site" + std::to_string(i) + ".example/",
                  "Page " + std::to_string(i) + " about kites and wind",
                  "A page of text about kites, wind, beaches and string, number " + std::to_string(i));
    }
    transaction.commit();
  }
  db::set_password("benchmark password");
  const std::string session = db::create_session("bench", "127.0.0.1");

  const std::filesystem::path tls_dir = std::filesystem::path(home.path()) / "tls";
  const auto files = gateway::certificate_files("", "", tls_dir, {"127.0.0.1"});
  // The loopback listener and the network gate get the same page dispatcher, so the two latencies
  // differ by transport, connection handling and the gate's checks, not by page code.
  gateway::GatewayState::local_dispatch = handlers::dispatch_page_request;
  gateway::NetworkGate::Options options;
  options.dispatch = handlers::dispatch_page_request;
  options.check_password = [](std::string_view password) { return db::check_password(password); };
  options.allowed_hosts = {"127.0.0.1"};
  // Port 0 lets the system pick a free port for each listener, so the requests below ask the
  // server for the real numbers.
  gateway::HttpServer server("127.0.0.1", 0);
  server.add_network_listener("127.0.0.1", 0, files, std::make_shared<gateway::NetworkGate>(options));
  std::thread serving([&] { server.serve_forever(); });

  const std::string target = "/?q=kites+wind";
  std::vector<double> loopback, https;
  // The first 10 rounds warm things up and are not recorded: the default 300 makes 310 requests
  // and 300 samples. A reply other than 200 is reported on stderr but its time still counts.
  for (int i = 0; i < requests + 10; ++i) {
    const auto start = Clock::now();
    const auto reply = murelin::testing::http_get(server.port(), target);
    if (reply.status != 200) std::fprintf(stderr, "loopback answered %d\n", reply.status);
    if (i >= 10) loopback.push_back(millis(Clock::now() - start));
  }
  {
    murelin::testing::TlsConnection connection("127.0.0.1", server.network_port());
    // The handshake is finished before the loop, so no sample includes its cost.
    if (!connection.handshake()) {
      std::fprintf(stderr, "no TLS handshake\n");
      return 1;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: __Host-murelin_session=" +
                                session + "\r\n\r\n";
    for (int i = 0; i < requests + 10; ++i) {
      const auto start = Clock::now();
      connection.send(request);
      const auto reply = connection.read_reply();
      if (reply.status != 200) std::fprintf(stderr, "https answered %d\n", reply.status);
      if (i >= 10) https.push_back(millis(Clock::now() - start));
    }
  }

  // A single check is too short to time well, so the whole loop is timed and divided: 400 ms in
  // total would be 0.02 ms a check.
  constexpr int CHECKS = 20000;
  const auto check_start = Clock::now();
  for (int i = 0; i < CHECKS; ++i) {
    if (!db::find_session(session, "127.0.0.1")) std::fprintf(stderr, "session lost\n");
  }
  const double check_ms = millis(Clock::now() - check_start) / CHECKS;

  std::vector<double> verify;
  // Odd rounds give the right password and even ones a wrong one, three against four. Of the seven
  // sorted times, p50 is element 3 and p90 element 5 (0.9 * 6 = 5.4), so the slowest is not shown.
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    db::check_password(i % 2 ? "benchmark password" : "wrong password!");
    verify.push_back(millis(Clock::now() - start) / 1000.0);
  }

  std::printf("| measurement | p50 | p90 | target |\n|---|---|---|---|\n");
  std::printf("| search page, loopback HTTP (new connection each) | %.2f ms | %.2f ms | |\n", percentile(loopback, 0.5),
              percentile(loopback, 0.9));
  std::printf("| search page, HTTPS kept alive, signed in | %.2f ms | %.2f ms | p50 <= 1.2 x loopback: %.2f x |\n",
              percentile(https, 0.5), percentile(https, 0.9), percentile(https, 0.5) / percentile(loopback, 0.5));
  std::printf("| session check (mean of %d) | %.4f ms | | < 0.1 ms |\n", CHECKS, check_ms);
  // The shift turns bytes into MiB: 67108864 >> 20 is 64.
  std::printf("| argon2id verification (opslimit %llu, %zu MiB) | %.3f s | %.3f s | 0.2 to 1 s |\n",
              db::PASSWORD_OPSLIMIT, db::PASSWORD_MEMLIMIT >> 20, percentile(verify, 0.5), percentile(verify, 0.9));
  // The stop comes first because the join waits for serve_forever to return.
  server.stop();
  serving.join();
  return 0;
}
