// Loss tolerance of syncs: a full site list of 3000 sites (JSON, as a peer answers a full sync)
// fetched over a connection whose packets are dropped at random, between two of our nodes and,
// when MURELIN_RNS_REFERENCE names a checkout of the reference implementation (Python RNS),
// between two reference nodes on the same loss. Everything runs on 127.0.0.1.
//
// The loss comes from a relay between the client's TCP interface and the server's: it forwards
// the HDLC frames of both directions and drops each one with the given probability (a fixed
// seed per direction, so runs are comparable). Every packet can be lost: announces, path
// requests and their answers, link requests and proofs, part requests, parts and proofs.
//
// For each loss rate the client syncs `transfers` times, one after the other, each as the
// site-list client does: it forgets the path, asks for it (15 s limit), opens a new link (15 s
// limit), sends the request with a 60 s time-out and closes the link. It reports how many lists
// arrived intact and the median and longest time of a sync, from the path request to holding
// the answer. Our client repeats unanswered path requests and unproved link requests (the
// stack does), repeats a request whose answer is slow to begin and opens the link anew when it
// went stale (rns_client_repeats.h); the reference client sends each once. Three pairs run on
// the same loss: our client and node ("murelin"), the reference's client and node
// ("reference"), and our client against the reference's node ("mur>ref"). A fourth pair puts a
// reference transport node between our client and our node ("via ref"): the relay's loss is on
// the hop between our client and that transport node, and our node is two hops away.
//
// A loss given as "burst" drops nothing at random but everything, both ways, for 2 s in the
// middle of each transfer: after a new request from the client, the relay passes the first
// resource part (a frame of more than 1000 bytes) towards the client and then goes silent.
//
// Usage: bench_rns_lossy [transfers (default 10)] [loss percentages or "burst" (default 0,1,5)]
// MURELIN_BENCH_BODY=search sends a friend's search answer (ten results, about 3.5 KB) instead of
// the site list. MURELIN_BENCH_PHASES=1 prints where each of our syncs spent its time; MURELIN_BENCH_LOGLEVEL
// sets the stacks' log level (1 unless set); MURELIN_BENCH_SEED the relay's first seed (1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reference_script.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns/test_hooks.h"
#include "mesh/rns_client_repeats.h"

extern char** environ;

namespace {

using namespace murelin;
using namespace murelin::rns;
using Clock = std::chrono::steady_clock;

constexpr double kRequestTimeout = 60;
// The site-list client's limits for a path and for a link.
constexpr double kPathLimit = 15;
constexpr double kLinkLimit = 15;
constexpr double kBurstSeconds = 2;
// Checks of a receipt, in seconds: fine enough not to blur the times measured.
constexpr double kPoll = 0.001;
constexpr std::size_t kPartFrameBytes = 1000;
// The loss value that stands for "burst".
constexpr double kBurst = -1;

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

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A TCP relay on 127.0.0.1 that drops whole HDLC frames at random. Owns its sockets and
// threads; the destructor closes the sockets, which ends the threads, and joins them.
class LossyRelay {
 public:
  // loss: probability of dropping each frame, or kBurst for bursts of total loss.
  LossyRelay(int listen_port, int target_port, double loss)
      : target_port_(target_port), loss_(loss == kBurst ? 0 : loss), bursts_(loss == kBurst) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(listen_port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 8) != 0) {
      throw std::runtime_error("relay cannot listen");
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~LossyRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : pumps_) thread.join();
    for (int fd : sockets_) ::close(fd);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

 private:
  void accept_loop() {
    // MURELIN_BENCH_SEED picks another fixed sequence of drops (1 unless set).
    unsigned seed = std::getenv("MURELIN_BENCH_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("MURELIN_BENCH_SEED"))) : 1;
    while (!stopping_) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      sockets_.push_back(client);
      sockets_.push_back(server);
      pumps_.emplace_back([this, client, server, seed] { pump(client, server, seed, false); });
      pumps_.emplace_back([this, client, server, seed] { pump(server, client, seed + 1000, true); });
      seed += 1;
    }
  }

  // Whether a frame (HDLC-escaped, without its flags) carries a request on a link: a DATA
  // packet to a LINK destination whose context byte is REQUEST (0x09).
  static bool is_request(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> head;
    for (std::size_t i = 0; i < frame.size() && head.size() < 35; ++i) {
      head.push_back(frame[i] == 0x7D && i + 1 < frame.size() ? frame[++i] ^ 0x20 : frame[i]);
    }
    if (head.size() < 19) return false;
    const std::uint8_t flags = head[0];
    const std::size_t context_at = (flags & 0x40) ? 34 : 18;
    return (flags & 0x03) == 0 && (flags & 0x0C) == 0x0C && head.size() > context_at && head[context_at] == 0x09;
  }

  // Whether every frame is lost now; a new request arms the next burst, the first part after it
  // starts it.
  bool in_burst(bool towards_client, const std::vector<std::uint8_t>& frame) {
    if (!bursts_) return false;
    const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    if (now < burst_until_.load()) return true;
    if (towards_client) {
      if (frame.size() > kPartFrameBytes && armed_.exchange(false)) burst_until_ = now + kBurstSeconds;
    } else if (is_request(frame) && frame != last_request_) {
      // A repeat of the same request (the same bytes) belongs to the transfer already armed.
      last_request_ = frame;
      armed_ = true;
    }
    return false;
  }

  // Copies frames from `from` to `to`, dropping each with probability loss_ (or during a burst).
  // A frame is the bytes between two flags (0x7E); escaped bytes never contain a flag.
  void pump(int from, int to, unsigned seed, bool towards_client) {
    std::mt19937 random(seed);
    std::bernoulli_distribution drop(loss_);
    std::vector<std::uint8_t> frame;
    std::uint8_t chunk[65536];
    for (;;) {
      ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != 0x7E) {
          frame.push_back(chunk[i]);
          continue;
        }
        if (!frame.empty() && !drop(random) && !in_burst(towards_client, frame)) {
          frame.insert(frame.begin(), 0x7E);
          frame.push_back(0x7E);
          if (!write_all(to, frame.data(), frame.size())) return;
        }
        frame.clear();
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  int listen_fd_ = -1;
  int target_port_;
  double loss_;
  bool bursts_;
  std::atomic<double> burst_until_{0};       // steady seconds
  std::atomic<bool> armed_{false};
  std::vector<std::uint8_t> last_request_;   // the client-to-node pump's alone
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::vector<int> sockets_;         // written by the accept thread only, read after it ended
  std::vector<std::thread> pumps_;   // likewise
};

std::filesystem::path config_dir(const std::string& name, bool server, int port, bool transport = false) {
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-lossy-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream config(dir / "config");
  config << "[reticulum]\n  enable_transport = " << (transport ? "True" : "False")
         << "\n  share_instance = No\n\n[logging]\n  loglevel = "
         << (std::getenv("MURELIN_BENCH_LOGLEVEL") ? std::getenv("MURELIN_BENCH_LOGLEVEL") : "1")
         << "\n\n[interfaces]\n";
  if (server) {
    config << "  [[Server]]\n    type = TCPServerInterface\n    enabled = yes\n    listen_ip = 127.0.0.1\n"
           << "    listen_port = " << port << "\n";
  } else {
    config << "  [[Client]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = 127.0.0.1\n"
           << "    target_port = " << port << "\n";
  }
  return dir;
}

// A full site-list answer of `count` sites, shaped as a peer sends it.
std::string site_list_json(int count) {
  std::mt19937 random(7);
  std::ostringstream out;
  out << "{\"name\": \"bench peer\", \"sites\": [";
  for (int i = 0; i < count; ++i) {
    out << (i ? ", " : "") << "{\"url\": \"https://site" << i << ".example.org/articles/" << random() % 100000
        << "/page-" << i << "\", \"title\": \"Article " << i << " about topic " << random() % 500
        << "\", \"note\": \"note " << random() % 1000 << "\", \"tags\": [\"tag" << random() % 40 << "\", \"tag"
        << random() % 40 << "\"], \"last_modified\": \"2026-0" << 1 + random() % 9 << "-1" << random() % 10
        << "T12:00:00\"}";
  }
  out << "], \"all_urls\": [";
  for (int i = 0; i < count; ++i) out << (i ? ", " : "") << "\"https://site" << i << ".example.org/\"";
  out << "]}";
  return out.str();
}

// A friend's answer to a search at its largest: ten results of url, title and a passage of 200
// characters with marked words, about 3.5 KB of JSON.
std::string search_answer_json() {
  std::ostringstream out;
  out << "{\"results\": [";
  for (int i = 0; i < 10; ++i) {
    out << (i ? ", " : "") << "{\"url\": \"https://site" << i << ".example.org/articles/2026/page-" << i
        << "\", \"title\": \"Article " << i << " about mosses and lichens of the northern woods\", "
        << "\"passage\": [\"\u2026 in the shade of old spruce the \", \"lichens\", \" grow slowly, a few "
        << "millimetres a year, and the mosses beneath them hold the water of the spring rains until the "
        << "summer; walkers who \", \"lichens\", \" \u2026\"]}";
  }
  out << "]}";
  return out.str();
}

struct Outcome {
  std::vector<double> seconds;  // of the transfers that arrived intact
  int attempted = 0;
};

void report(const char* who, double loss, std::size_t bytes, const Outcome& outcome) {
  std::vector<double> s = outcome.seconds;
  std::sort(s.begin(), s.end());
  double median = s.empty() ? 0 : s[s.size() / 2];
  double longest = s.empty() ? 0 : s.back();
  char loss_text[32];
  if (loss == kBurst) {
    std::snprintf(loss_text, sizeof loss_text, "2 s burst");
  } else {
    std::snprintf(loss_text, sizeof loss_text, "loss %4.1f%%", loss * 100);
  }
  std::printf("%-9s %-10s  %zu bytes  intact %zu/%d  median %.3f s  longest %.3f s\n", who, loss_text, bytes,
              s.size(), outcome.attempted, median, longest);
  std::fflush(stdout);
}

template <typename Pred>
bool wait_for(Pred pred, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Our client: `transfers` syncs one after the other, each with its own path request and link.
Outcome run_our_client(Reticulum& client, const Bytes& hash, const Bytes& body, double loss, int transfers,
                       const char* who) {
  Outcome outcome;
  outcome.attempted = transfers;
  auto real_sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  // Within a request's time-out: one link over the known path, as the site-list client opens it.
  rns_client::LinkOpener reopen = [&](double limit, const rns_client::SleepFunction& sleep) -> std::shared_ptr<Link> {
    if (!client.recall_identity(hash)) return nullptr;
    auto link = client.establish_link(client.outbound_destination(*client.recall_identity(hash), "murelin", {"server"}));
    for (double slept = 0; slept < std::min(limit, kLinkLimit) && link->status() == LinkStatus::PENDING; slept += 0.25) {
      sleep(0.25);
    }
    return link;
  };
  int repeated = 0;
  for (int i = 0; i < transfers; ++i) {
    auto start = Clock::now();
    StackTestAccess::forget_path(client, hash);
    client.request_path(hash);
    if (!wait_for([&] { return client.has_path(hash) && client.recall_identity(hash); }, kPathLimit)) {
      std::fprintf(stderr, "%s: sync %d found no path after %d path requests\n", who, i + 1,
                   client.path_request_tries(hash));
      continue;
    }
    auto link = client.establish_link(client.outbound_destination(*client.recall_identity(hash), "murelin", {"server"}));
    if (!wait_for([&] { return link->status() == LinkStatus::ACTIVE; }, kLinkLimit)) {
      std::fprintf(stderr, "%s: sync %d established no link after %d link requests\n", who, i + 1, link->tries());
      link->teardown();
      continue;
    }
    if (link->tries() > 1) std::fprintf(stderr, "%s: sync %d needed %d link requests\n", who, i + 1, link->tries());
    const auto linked = Clock::now();
    rns_client::RepeatedRequest sent =
        rns_client::request_with_repeats(link, "/murelin", Value(), kRequestTimeout, real_sleep, reopen, kPoll);
    // The answer may still be arriving when the time-out's sleeps are spent: the stack's own
    // deadline for the receipt moves on with each part, as for the reference client.
    auto& receipt = sent.receipt;
    wait_for([&] { return receipt->status() == RequestStatus::READY || receipt->status() == RequestStatus::FAILED; },
             120);
    if (sent.tries > 1) ++repeated;
    if (receipt->status() == RequestStatus::READY && receipt->response()->is_bytes() &&
        receipt->response()->as_bytes() == body) {
      outcome.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      // MURELIN_BENCH_PHASES=1: where each sync's time went, to see which losses cost most.
      if (std::getenv("MURELIN_BENCH_PHASES")) {
        std::fprintf(stderr, "%s: sync %d: %.3f s to the link (%d link requests), %.3f s for the answer (%d tries)\n",
                     who, i + 1, std::chrono::duration<double>(linked - start).count(), link->tries(),
                     std::chrono::duration<double>(Clock::now() - linked).count(), sent.tries);
      }
    } else {
      std::fprintf(stderr, "%s: sync %d failed after %d tries: %s\n", who, i + 1, sent.tries,
                   receipt->failure().c_str());
    }
    link->teardown();
  }
  if (repeated) std::fprintf(stderr, "%s: %d of %d requests needed more than one try\n", who, repeated, transfers);
  return outcome;
}

Outcome bench_ours(const Bytes& body, double loss, int transfers) {
  Outcome outcome;
  int server_port = free_port();
  int relay_port = free_port();
  auto server_dir = config_dir("server", true, server_port);
  auto client_dir = config_dir("client", false, relay_port);
  {
    LossyRelay relay(relay_port, server_port, loss);
    Reticulum server(server_dir);
    Reticulum client(client_dir);
    auto destination = server.inbound_destination(Identity::generate(), "murelin", {"server"});
    server.register_request_handler(
        destination, "/murelin",
        [&body](const std::string&, const Value&, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
          return Value(body);
        },
        RequestPolicy::ALLOW_ALL);
    server.announce(destination);
    outcome = run_our_client(client, destination->hash(), body, loss, transfers, "murelin");
  }
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
  return outcome;
}

using Child = murelin::bench::ReferenceScript;

const char* kReferenceServer = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
body = open(sys.argv[3], "rb").read()
destination = RNS.Destination(RNS.Identity(), RNS.Destination.IN, RNS.Destination.SINGLE, "murelin", "server")
destination.register_request_handler("/murelin", response_generator=lambda p, d, r, l, i, t: body, allow=RNS.Destination.ALLOW_ALL)
print(destination.hash.hex(), flush=True)
destination.announce()
while True:
    time.sleep(1)
)PY";

// Prints one line: "<intact> <seconds>" per sync. Each sync forgets the path, asks for it once,
// opens a link once and sends the request once, as a reference client application does.
const char* kReferenceClient = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
target = bytes.fromhex(sys.argv[3])
body = open(sys.argv[4], "rb").read()
transfers, timeout = int(sys.argv[5]), float(sys.argv[6])
def wait(pred, limit):
    end = time.time() + limit
    while not pred() and time.time() < end:
        time.sleep(0.001)
    return pred()
results = []
for i in range(transfers):
    start = time.perf_counter()
    with RNS.Transport.path_table_lock:
        RNS.Transport.path_table.pop(target, None)
    RNS.Transport.request_path(target)
    if not wait(lambda: RNS.Transport.has_path(target) and RNS.Identity.recall(target), 15):
        sys.stderr.write("reference: sync %d found no path\n" % (i + 1))
        results.append("0 0")
        continue
    destination = RNS.Destination(RNS.Identity.recall(target), RNS.Destination.OUT, RNS.Destination.SINGLE, "murelin", "server")
    link = RNS.Link(destination)
    if not wait(lambda: link.status == RNS.Link.ACTIVE, 15):
        sys.stderr.write("reference: sync %d established no link\n" % (i + 1))
        link.teardown()
        results.append("0 0")
        continue
    receipt = link.request("/murelin", None, timeout=timeout)
    wait(lambda: receipt.status in (RNS.RequestReceipt.READY, RNS.RequestReceipt.FAILED), timeout + 120)
    intact = receipt.status == RNS.RequestReceipt.READY and receipt.response == body
    if not intact:
        sys.stderr.write("reference: sync %d failed\n" % (i + 1))
    results.append("%d %.6f" % (1 if intact else 0, time.perf_counter() - start))
    link.teardown()
print(" ".join(results) if results else "none", flush=True)
)PY";

// A reference transport node with a TCP server interface; prints "ready" once it runs.
const char* kReferenceTransport = R"PY(
import sys, time
sys.path.insert(0, sys.argv[1])
import RNS
RNS.Reticulum(sys.argv[2])
print("ready", flush=True)
while True:
    time.sleep(1)
)PY";

Outcome bench_reference(const std::string& checkout, const std::filesystem::path& body_file, double loss,
                        int transfers) {
  Outcome outcome;
  outcome.attempted = transfers;
  int server_port = free_port();
  int relay_port = free_port();
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-lossy-ref-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "server.py") << kReferenceServer;
  std::ofstream(dir / "client.py") << kReferenceClient;
  auto server_dir = config_dir("ref-server", true, server_port);
  auto client_dir = config_dir("ref-client", false, relay_port);
  {
    LossyRelay relay(relay_port, server_port, loss);
    Child server((dir / "server.py").string(), {checkout, server_dir.string(), body_file.string()}, /*quiet_stderr=*/false);
    std::string hash = server.line(30000);
    if (hash.empty()) {
      std::fprintf(stderr, "reference server did not start\n");
      return outcome;
    }
    Child client((dir / "client.py").string(), {checkout, client_dir.string(), hash, body_file.string(),
                                                std::to_string(transfers), std::to_string(kRequestTimeout)}, /*quiet_stderr=*/false);
    std::istringstream result(client.line(3600 * 1000));
    int intact = 0;
    double seconds = 0;
    while (result >> intact >> seconds) {
      if (intact) outcome.seconds.push_back(seconds);
    }
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
  return outcome;
}

// Our client against the reference's node.
Outcome bench_ours_to_reference(const std::string& checkout, const Bytes& body, const std::filesystem::path& body_file,
                                double loss, int transfers) {
  Outcome outcome;
  outcome.attempted = transfers;
  int server_port = free_port();
  int relay_port = free_port();
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-lossy-mix-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "server.py") << kReferenceServer;
  auto server_dir = config_dir("mix-server", true, server_port);
  auto client_dir = config_dir("mix-client", false, relay_port);
  {
    LossyRelay relay(relay_port, server_port, loss);
    Child server((dir / "server.py").string(), {checkout, server_dir.string(), body_file.string()}, /*quiet_stderr=*/false);
    std::string hash = server.line(30000);
    if (hash.empty()) {
      std::fprintf(stderr, "reference server did not start\n");
      return outcome;
    }
    Reticulum client(client_dir);
    outcome = run_our_client(client, from_hex(hash), body, loss, transfers, "mur>ref");
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
  return outcome;
}

// Our client and node with a reference transport node between them; the loss is on the hop
// between our client and the transport node.
Outcome bench_through_reference_transport(const std::string& checkout, const Bytes& body, double loss, int transfers) {
  Outcome outcome;
  outcome.attempted = transfers;
  int transport_port = free_port();
  int relay_port = free_port();
  auto dir = std::filesystem::temp_directory_path() / ("murelin-bench-rns-lossy-via-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "transport.py") << kReferenceTransport;
  auto transport_dir = config_dir("via-transport", true, transport_port, /*transport=*/true);
  auto server_dir = config_dir("via-server", false, transport_port);
  auto client_dir = config_dir("via-client", false, relay_port);
  {
    LossyRelay relay(relay_port, transport_port, loss);
    Child transport((dir / "transport.py").string(), {checkout, transport_dir.string()}, /*quiet_stderr=*/false);
    if (transport.line(30000) != "ready") {
      std::fprintf(stderr, "reference transport node did not start\n");
      return outcome;
    }
    Reticulum server(server_dir);
    Reticulum client(client_dir);
    auto destination = server.inbound_destination(Identity::generate(), "murelin", {"server"});
    server.register_request_handler(
        destination, "/murelin",
        [&body](const std::string&, const Value&, const Bytes&, const Bytes&, const std::optional<Identity>&, double) {
          return Value(body);
        },
        RequestPolicy::ALLOW_ALL);
    // Announced once both are connected, so the transport node knows the path to answer for.
    wait_for([&] { return !server.interfaces().empty() && !client.interfaces().empty(); }, 5);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server.announce(destination);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    outcome = run_our_client(client, destination->hash(), body, loss, transfers, "via ref");
  }
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(transport_dir);
  std::filesystem::remove_all(server_dir);
  std::filesystem::remove_all(client_dir);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  int transfers = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<double> losses;
  std::stringstream list(argc > 2 ? argv[2] : "0,1,5");
  for (std::string item; std::getline(list, item, ',');) losses.push_back(item == "burst" ? kBurst : std::atof(item.c_str()) / 100);

  // MURELIN_BENCH_BODY=search answers with a friend's search answer instead of the site list.
  const char* body_kind = std::getenv("MURELIN_BENCH_BODY");
  const std::string json =
      body_kind && std::string(body_kind) == "search" ? search_answer_json() : site_list_json(3000);
  const Bytes body(json.begin(), json.end());
  auto body_file = std::filesystem::temp_directory_path() / ("murelin-bench-rns-lossy-" + std::to_string(::getpid()) + ".json");
  std::ofstream(body_file, std::ios::binary) << json;

  const char* reference = std::getenv("MURELIN_RNS_REFERENCE");
  bool with_reference = reference && *reference && std::filesystem::exists(std::filesystem::path(reference) / "RNS");
  if (!with_reference) std::printf("reference skipped: MURELIN_RNS_REFERENCE is not set\n");
  // MURELIN_BENCH_PAIRS (a comma-separated list of murelin, reference, mur>ref, via) runs some
  // pairs only: a failed sync of the reference's own client waits out its whole time-out.
  const std::string pairs = std::getenv("MURELIN_BENCH_PAIRS") ? std::getenv("MURELIN_BENCH_PAIRS") : "";
  auto runs = [&pairs](const std::string& pair) {
    return pairs.empty() || ("," + pairs + ",").find("," + pair + ",") != std::string::npos;
  };
  for (double loss : losses) {
    if (runs("murelin")) report("murelin", loss, body.size(), bench_ours(body, loss, transfers));
    if (with_reference) {
      if (runs("reference")) report("reference", loss, body.size(), bench_reference(reference, body_file, loss, transfers));
      if (runs("mur>ref")) {
        report("mur>ref", loss, body.size(), bench_ours_to_reference(reference, body, body_file, loss, transfers));
      }
      if (runs("via")) report("via ref", loss, body.size(), bench_through_reference_transport(reference, body, loss, transfers));
    }
  }
  std::filesystem::remove_all(body_file);
  return 0;
}
