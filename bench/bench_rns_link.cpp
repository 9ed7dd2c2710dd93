// Link establishment time and request round trip between two of our Reticulum nodes over
// loopback TCP (one with a TCPServerInterface, one connecting to it); beside it, when
// MURELIN_RNS_REFERENCE names a checkout of the reference implementation (Python RNS), the same
// between two reference nodes, also on 127.0.0.1 only.
//
// Usage: bench_rns_link [links (default 20)]   Each link carries 5 requests.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "reference_script.h"
#include "mesh/rns/reticulum.h"

// Each run starts both nodes as real stacks on temporary config directories that point at the same
// loopback port. The code waits until the client knows a path, then opens links one after the
// other and sends requests one at a time over each. Attempts that time out are left out of the
// samples, so the counts printed beside the medians show how many succeeded. The pair from this
// program runs in one process, while the reference pair runs as two Python scripts that report
// over their output. Both pairs use the same config text, request fields and median rule, which
// keeps the two result lines comparable.
extern char** environ;

namespace {

using namespace murelin;
using namespace murelin::rns;
using Clock = std::chrono::steady_clock;

// Binding to port 0, which the zeroed address leaves in place, makes the kernel pick an unused
// port, and getsockname reads back which one. The socket is closed before returning so that the
// server interface can listen on that port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The process id in the directory name keeps concurrent runs apart, and the name part separates
// the two nodes of one run. The stream is flushed and closed on return, so the config is complete
// before a node reads it.
std::filesystem::path config_dir(const std::string& name, bool server, int port) {
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  std::ofstream config(dir / "config");
  // With share_instance off, each node runs its own interfaces instead of attaching to another
  // instance on this machine, so the traffic really crosses the TCP connection.
  config << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[logging]\n  loglevel = 2\n\n[interfaces]\n";
  if (server) {
    config << "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
           << "    listen_port = " << port << "\n";
  } else {
    config << "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
           << "    target_port = " << port << "\n";
  }
  return dir;
}

// The predicate is tested before the deadline, so it runs at least once even with a limit of zero.
// The 20 microsecond sleep keeps the polling error small against results printed in milliseconds.
template <typename Pred>
bool spin_until(Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Sorts its own copy, so the caller's samples keep their order. For an even count it takes the
// upper middle value: 1, 2, 3, 4 gives index 2, so 3. No samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Has to keep the same fields and values as the request dictionary in the reference client script,
// or the two round trips would carry different payloads.
Value request_map() {
  return Value(Map{{"method", Value("GET")}, {"path", Value("/api/sites")}, {"query", Value(Map{})},
                   {"body", Value(Map{})}, {"gateway_host", Value("")}});
}

void bench_ours(int links) {
  int port = free_port();
  auto server_dir = config_dir("server", true, port);
  auto client_dir = config_dir("client", false, port);
  Reticulum server(server_dir);
  Reticulum client(client_dir);
  auto destination = server.inbound_destination(Identity::generate(), "murelin", {"server"});
  // Registered before the announce, so the handler is in place by the time the client can learn of
  // the destination.
  server.register_request_handler(
      destination, "/murelin",
      [](const std::string&, const Value& data, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
        // Echoing the request makes the answer carry the same map back, plus a status.
        return Value(Map{{"status", Value(200)}, {"echo", data}});
      },
      RequestPolicy::ALLOW_ALL);
  server.announce(destination);
  if (!spin_until([&] { return client.has_path(destination->hash()); }, 10)) {
    std::fprintf(stderr, "no path between our nodes\n");
    return;
  }
  // Dereferencing the recalled identity relies on the wait above: the announce that gives the
  // client its path also carries the public key.
  auto remote = client.outbound_destination(*client.recall_identity(destination->hash()), "murelin", {"server"});
  std::vector<double> establish, round_trip;
  for (int i = 0; i < links; ++i) {
    auto start = Clock::now();
    auto link = client.establish_link(remote);
    // A link that is not active within 15 seconds adds no sample, and its five requests are not
    // sent.
    if (!spin_until([&] { return link->status() == LinkStatus::ACTIVE; }, 15)) continue;
    establish.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    for (int j = 0; j < 5; ++j) {
      auto sent = Clock::now();
      auto receipt = link->request("/murelin", request_map(), 15);
      if (!spin_until([&] { return receipt->status() == RequestStatus::READY; }, 15)) continue;
      // Stored in milliseconds, from just before the request was sent until polling saw the
      // response ready.
      round_trip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    link->teardown();
  }
  std::printf("murelin   links %zu  establish median %.3f ms  requests %zu  round trip median %.3f ms\n",
              establish.size(), median(establish), round_trip.size(), median(round_trip));
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
}

using Child = murelin::bench::ReferenceScript;

// Takes the checkout and the config directory as arguments. The destination hash is its first
// output line, flushed at once because the parent waits for it before starting the client. The
// endless loop keeps the process alive to answer.
const char* kReferenceServer = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "murelin", "server")
destination.register_request_handler("/murelin", response_generator=lambda p, d, r, l, i, t: {"status": 200, "echo": d}, allow=RNS.Destination.ALLOW_ALL)
print(destination.hash.hex(), flush=True)
destination.announce()
while True:
    time.sleep(1)
)PY";

// Asks for the path itself, so it does not depend on being connected when the server announced.
// Its single output line holds link count, median establishment time, request count and median
// round trip, in the order the parent parses them.
const char* kReferenceClient = R"PY(
import sys, time, json
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
rounds = int(sys.argv[4])
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.00002)
    return pred()
RNS.Transport.request_path(target)
wait(lambda: RNS.Transport.has_path(target), 30)
destination = RNS.Destination(RNS.Identity.recall(target), RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
request = {"method": "GET", "path": "/api/sites", "query": {}, "body": {}, "gateway_host": ""}
establish, round_trip = [], []
for i in range(rounds):
    start = time.perf_counter()
    link = RNS.Link(destination)
    if not wait(lambda: link.status == RNS.Link.ACTIVE, 15): continue
    establish.append((time.perf_counter() - start) * 1000)
    for j in range(5):
        start = time.perf_counter()
        receipt = link.request("/murelin", request, timeout=15)
        if wait(lambda: receipt.status == RNS.RequestReceipt.READY, 15):
            round_trip.append((time.perf_counter() - start) * 1000)
    link.teardown()
establish.sort(); round_trip.sort()
print("%d %.3f %d %.3f" % (len(establish), establish[len(establish)//2], len(round_trip), round_trip[len(round_trip)//2]), flush=True)
)PY";

void bench_reference(const std::string& checkout, int links) {
  int port = free_port();
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-ref-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is fully written before
  // Python is started on it.
  std::ofstream(dir / "server.py") << kReferenceServer;
  std::ofstream(dir / "client.py") << kReferenceClient;
  auto server_dir = config_dir("ref-server", true, port);
  auto client_dir = config_dir("ref-client", false, port);
  {
    // The inner scope destroys both child objects before the directories they were given are
    // removed.
    Child server((dir / "server.py").string(), {checkout, server_dir.string()});
    std::string hash = server.line(30000);
    if (hash.empty()) {
      std::fprintf(stderr, "reference server did not start\n");
      return;
    }
    Child client((dir / "client.py").string(), {checkout, client_dir.string(), hash, std::to_string(links)});
    std::string result = client.line(300000);
    std::size_t n_links = 0, n_requests = 0;
    double establish = 0, round_trip = 0;
    // Accepts the line only if all four fields parse: "20 1.500 100 0.800" means 20 links at 1.5
    // ms and 100 requests at 0.8 ms. An empty or partial line goes to the error branch.
    if (std::sscanf(result.c_str(), "%zu %lf %zu %lf", &n_links, &establish, &n_requests, &round_trip) == 4) {
      std::printf("reference links %zu  establish median %.3f ms  requests %zu  round trip median %.3f ms\n", n_links,
                  establish, n_requests, round_trip);
    } else {
      std::fprintf(stderr, "reference client gave no result\n");
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number parses as 0 and is raised to 1, as are negative counts.
  int links = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  bench_ours(links);
  const char* reference = std::getenv("MURELIN_RNS_REFERENCE");
  // The null test comes first because the later tests read the string. The RNS directory must
  // exist since the scripts import that package from the checkout.
  if (reference && *reference && std::filesystem::exists(std::filesystem::path(reference) / "RNS")) {
    bench_reference(reference, links);
  } else {
    std::printf("reference skipped: MURELIN_RNS_REFERENCE is not set\n");
  }
  return 0;
}
