// Throughput of a large response (default 5 MB of random bytes, so compression cannot help)
// carried as a resource between two of our Reticulum nodes over loopback TCP; beside it, when
// MURELIN_RNS_REFERENCE names a checkout of the reference implementation (Python RNS), the same
// between two reference nodes, also on 127.0.0.1 only. Each side makes one warm-up transfer and
// then reports the median of the timed ones, from sending the request to holding the response.
//
// Usage: bench_rns_resource [bytes (default 5000000)] [transfers (default 3)]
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
#include "mesh/rns/crypto.h"
#include "mesh/rns/reticulum.h"

// Times requests over one established link, first between two nodes inside this process, then
// optionally between two Python child processes. Both runs take a port from free_port, give each
// node a configuration from config_dir and print through report. In process, the code polls the
// nodes' own state with spin_until. Between the children, the server script prints its destination
// hash, which is passed to the client script, and the client prints its timings as one line to be
// parsed. Either way a path must be known before the link is opened, and the link is awaited
// before the first request.
extern char** environ;

namespace {

using namespace murelin;
using namespace murelin::rns;
using Clock = std::chrono::steady_clock;

// The port field stays zero, so bind lets the kernel choose an unused port and getsockname reads
// the choice back. Closing the socket frees the number for the server node to listen on.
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

std::filesystem::path config_dir(const std::string& name, bool server, int port) {
  // The process id keeps concurrent runs apart, and the name keeps the two nodes of one run apart.
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-resource-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  std::ofstream config(dir / "config");
  // With share_instance off, each node runs its own stack instead of joining an instance already
  // running on the machine, so the traffic has to cross the TCP interface below.
  config << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[logging]\n  loglevel = 2\n\n[interfaces]\n";
  if (server) {
    config << "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
           << "    listen_port = " << port << "\n";
  } else {
    config << "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
           << "    target_port = " << port << "\n";
  }
  // The stream is closed as the function returns, so the file is fully written before a node reads
  // it.
  return dir;
}

// The predicate is tested before the deadline, so a condition that already holds succeeds whatever
// the limit. The short sleep keeps the polling delay small against the transfer times measured.
template <typename Pred>
bool spin_until(Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

// Sorts its own copy, so the caller's order is kept. For an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives index 2, which is 3. An empty list gives 0, which report
// prints as zero throughput instead of dividing by it.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void report(const char* who, std::size_t bytes, const std::vector<double>& seconds) {
  double m = median(seconds);
  // Megabytes are decimal: 5000000 bytes at a median of 0.5 s print as 10.00 MB/s.
  std::printf("%-9s %zu bytes  transfers %zu  median %.3f s  throughput %.2f MB/s\n", who, bytes, seconds.size(), m,
              m > 0 ? bytes / m / 1e6 : 0.0);
}

void bench_ours(std::size_t bytes, int transfers) {
  int port = free_port();
  auto server_dir = config_dir("server", true, port);
  auto client_dir = config_dir("client", false, port);
  {
    Reticulum server(server_dir);
    Reticulum client(client_dir);
    auto destination = server.inbound_destination(Identity::generate(), "murelin", {"server"});
    Bytes body = random_bytes(bytes);
    server.register_request_handler(
        destination, "/murelin",
        [&body](const std::string&, const Value&, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
          return Value(body);
        },
        RequestPolicy::ALLOW_ALL);
    // The announce carries the destination's identity to the client as well as the path, so
    // recall_identity below is dereferenced only after has_path has turned true.
    server.announce(destination);
    if (!spin_until([&] { return client.has_path(destination->hash()); }, 10)) {
      std::fprintf(stderr, "no path between our nodes\n");
      return;
    }
    auto remote = client.outbound_destination(*client.recall_identity(destination->hash()), "murelin", {"server"});
    auto link = client.establish_link(remote);
    if (!spin_until([&] { return link->status() == LinkStatus::ACTIVE; }, 15)) {
      std::fprintf(stderr, "no link between our nodes\n");
      return;
    }
    std::vector<double> seconds;
    // Runs one round more than asked, because round 0 is the warm-up: with 3 transfers, i goes
    // from 0 to 3 and rounds 1 to 3 are recorded. A failed round is left out, so the count in the
    // report can be lower.
    for (int i = 0; i <= transfers; ++i) {
      auto start = Clock::now();
      auto receipt = link->request("/murelin", Value(), 120);
      // FAILED ends the wait as well, so a failure does not use up the whole limit. The response
      // is read only once the status is READY.
      if (!spin_until([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; }, 300) ||
          receipt->status() != RequestStatus::READY || receipt->response()->as_bytes() != body) {
        std::fprintf(stderr, "transfer failed\n");
        continue;
      }
      if (i > 0) seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    link->teardown();
    report("murelin", bytes, seconds);
  }
  // The inner block has ended by now, so both nodes are destroyed before their directories are
  // deleted.
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
}

using Child = murelin::bench::ReferenceScript;

// Arguments are the checkout, the configuration directory and the body size. The hash line is
// flushed at once because the parent waits for it before starting the client, and the endless loop
// keeps the process serving.
const char* kReferenceServer = R"PY(
import sys, time, os
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
body = os.urandom(int(sys.argv[3]))
destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "murelin", "server")
destination.register_request_handler("/murelin", response_generator=lambda p, d, r, l, i, t: body, allow=RNS.Destination.ALLOW_ALL)
print(destination.hash.hex(), flush=True)
destination.announce()
while True:
    time.sleep(1)
)PY";

// Asks for the path itself, so it need not have been running when the server announced. A response
// counts if its length matches, and round 0 is dropped as in bench_ours. The timings are printed
// together after the last round.
const char* kReferenceClient = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
size, transfers = int(sys.argv[4]), int(sys.argv[5])
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.0005)
    return pred()
RNS.Transport.request_path(target)
wait(lambda: RNS.Transport.has_path(target), 30)
destination = RNS.Destination(RNS.Identity.recall(target), RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
link = RNS.Link(destination)
wait(lambda: link.status == RNS.Link.ACTIVE, 15)
seconds = []
for i in range(transfers + 1):
    start = time.perf_counter()
    receipt = link.request("/murelin", None, timeout=120)
    done = wait(lambda: receipt.status in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED), 300)
    if receipt.status == RNS.RequestReceipt.READY and len(receipt.response) == size and i > 0:
        seconds.append(time.perf_counter() - start)
link.teardown()
print(" ".join("%.6f" % s for s in seconds), flush=True)
)PY";

void bench_reference(const std::string& checkout, std::size_t bytes, int transfers) {
  int port = free_port();
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-resource-ref-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before a child runs it.
  std::ofstream(dir / "server.py") << kReferenceServer;
  std::ofstream(dir / "client.py") << kReferenceClient;
  auto server_dir = config_dir("ref-server", true, port);
  auto client_dir = config_dir("ref-client", false, port);
  {
    Child server((dir / "server.py").string(), {checkout, server_dir.string(), std::to_string(bytes)});
    std::string hash = server.line(30000);
    if (hash.empty()) {
      std::fprintf(stderr, "reference server did not start\n");
      return;
    }
    Child client((dir / "client.py").string(),
                 {checkout, client_dir.string(), hash, std::to_string(bytes), std::to_string(transfers)});
    std::string result = client.line(1200000);
    std::vector<double> seconds;
    std::size_t at = 0;
    // Each pass parses one number and moves past it and the spaces after it. For "0.512000
    // 0.498000", stod uses 8 characters, the space moves at to 9, and the second number starts
    // there. An empty line gives no timings.
    while (at < result.size()) {
      std::size_t used = 0;
      seconds.push_back(std::stod(result.substr(at), &used));
      at += used;
      while (at < result.size() && result[at] == ' ') ++at;
    }
    report("reference", bytes, seconds);
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000000;
  // Text that is not a number becomes 0 and is raised to 1, so at least one timed round follows
  // the warm-up.
  int transfers = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench_ours(bytes, transfers);
  const char* reference = std::getenv("MURELIN_RNS_REFERENCE");
  // The RNS directory must exist because the scripts put this path on sys.path and import RNS from
  // it.
  if (reference && *reference && std::filesystem::exists(std::filesystem::path(reference) / "RNS")) {
    bench_reference(reference, bytes, transfers);
  } else {
    std::printf("reference skipped: MURELIN_RNS_REFERENCE is not set\n");
  }
  return 0;
}
