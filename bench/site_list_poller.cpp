// A subscriber for load runs: a Reticulum stack of its own, connected over TCP to a node on
// loopback, that asks the node for its site list once a second, each request on a link of its
// own, and counts the answers. Like one subscriber, it has one request under way at a time by
// default: a request due while the previous one is still under way starts when that one ends.
// With --parallel N up to N run side by side, as N subscribers that do not know of each other
// would ask.
//
//   site_list_poller --port P --hash H [--seconds S] [--interval I] [--parallel N]
//                    [--expect-sites N] [--since T]
//
// An answer counts as good when it decodes to an object whose "sites" holds at least
// --expect-sites entries (default 1). Prints one summary line of key=value pairs on standard
// output:
//   peer_requests_ok=.. peer_requests_failed=.. peer_latency_avg_ms=.. peer_latency_max_ms=..
// and the text of each failure on standard error. Exits 0 when every request succeeded (and
// there was at least one), 1 otherwise, 2 for bad arguments.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "mesh/rns/reticulum.h"
#include "mesh/rns_client.h"

namespace {

using namespace murelin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string hash;
  double seconds = 60;
  double interval = 1;
  int parallel = 1;
  std::size_t expect_sites = 1;
  std::string since;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--port") {
      options.port = std::stoi(value);
    } else if (flag == "--hash") {
      options.hash = value;
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--interval") {
      options.interval = std::stod(value);
    } else if (flag == "--parallel") {
      options.parallel = std::stoi(value);
    } else if (flag == "--expect-sites") {
      options.expect_sites = std::stoul(value);
    } else if (flag == "--since") {
      options.since = value;
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (options.port <= 0 || options.port > 65535 || options.hash.size() != 32 || options.interval <= 0 ||
      options.parallel < 1) {
    throw std::invalid_argument("--port and a 32-character --hash are required");
  }
  return options;
}

// A temporary configuration directory, removed with the object.
class ConfigDir {
 public:
  explicit ConfigDir(int port) {
    std::string pattern = (fs::temp_directory_path() / "murelin-poller-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
    std::ofstream(path_ / "config") << "[reticulum]\n  enable_transport = False\n  share_instance = No\n\n"
                                    << "[logging]\n  loglevel = 2\n\n[interfaces]\n"
                                    << "  [[Node]]\n    type = TCPClientInterface\n    enabled = yes\n"
                                    << "    target_host = 127.0.0.1\n    target_port = " << port << "\n";
  }
  ~ConfigDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ConfigDir(const ConfigDir&) = delete;
  ConfigDir& operator=(const ConfigDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Checks the shape of an answer; throws with the reason when it is not a usable site list.
void check_answer(const Value& answer, std::size_t expect_sites) {
  const Value* sites = answer.is_map() ? answer.get("sites") : nullptr;
  if (!sites || !sites->is_list()) throw std::runtime_error("answer without a list of sites");
  if (sites->as_list().size() < expect_sites) {
    throw std::runtime_error("answer with " + std::to_string(sites->as_list().size()) + " sites");
  }
}

// Counts of one run and the number of requests under way; updated by the request threads.
struct Tally {
  std::mutex lock;
  std::condition_variable finished;
  int running = 0;
  int ok = 0;
  int failed = 0;
  double total_ms = 0;
  double max_ms = 0;
};

void one_request(rns::Reticulum& stack, const Options& options, int number, Tally& tally) {
  const auto real_sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  const auto began = Clock::now();
  std::string failure;
  try {
    check_answer(rns_client::fetch_remote_sites(stack, options.hash, options.since, real_sleep), options.expect_sites);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  std::lock_guard guard(tally.lock);
  if (failure.empty()) {
    ++tally.ok;
  } else {
    ++tally.failed;
    std::fprintf(stderr, "site_list_poller: request %d failed after %.0f ms: %s\n", number, ms, failure.c_str());
  }
  tally.total_ms += ms;
  tally.max_ms = std::max(tally.max_ms, ms);
  --tally.running;
  tally.finished.notify_all();
}

int run(const Options& options) {
  ConfigDir config(options.port);
  rns::Reticulum stack(config.path());
  Tally tally;
  // One request starts at every tick on a thread of its own, or, when --parallel requests are
  // still under way, as soon as one of them ends. A client call ends within about a minute.
  std::vector<std::thread> requests;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  auto next = start;
  for (int number = 1; next < end; ++number) {
    std::this_thread::sleep_until(next);
    {
      std::unique_lock wait(tally.lock);
      tally.finished.wait(wait, [&] { return tally.running < options.parallel; });
      if (Clock::now() >= end) break;
      ++tally.running;
    }
    requests.emplace_back(one_request, std::ref(stack), std::cref(options), number, std::ref(tally));
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    if (next < Clock::now()) next = Clock::now();
  }
  for (auto& request : requests) request.join();
  const int count = tally.ok + tally.failed;
  std::printf("peer_requests_ok=%d peer_requests_failed=%d peer_latency_avg_ms=%.1f peer_latency_max_ms=%.1f\n",
              tally.ok, tally.failed, count ? tally.total_ms / count : 0.0, tally.max_ms);
  std::fflush(stdout);
  return tally.failed == 0 && tally.ok > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "site_list_poller: %s\n", error.what());
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "site_list_poller: %s\n", error.what());
    return 1;
  }
}
