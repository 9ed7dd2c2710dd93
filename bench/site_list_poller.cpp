// A subscriber for load runs: a Reticulum stack of its own, connected over TCP to a node on
// loopback, that asks the node for its site list once a second (a request that would start
// while the previous one is still under way starts when that one ends) and counts the answers.
//
//   site_list_poller --port P --hash H [--seconds S] [--interval I] [--expect-sites N] [--since T]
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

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
    } else if (flag == "--expect-sites") {
      options.expect_sites = std::stoul(value);
    } else if (flag == "--since") {
      options.since = value;
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (options.port <= 0 || options.port > 65535 || options.hash.size() != 32 || options.interval <= 0) {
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

int run(const Options& options) {
  ConfigDir config(options.port);
  rns::Reticulum stack(config.path());
  const auto real_sleep = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };

  int ok = 0;
  int failed = 0;
  double total_ms = 0;
  double max_ms = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  auto next = start;
  while (Clock::now() < end) {
    const auto began = Clock::now();
    try {
      check_answer(rns_client::fetch_remote_sites(stack, options.hash, options.since, real_sleep), options.expect_sites);
      ++ok;
    } catch (const std::exception& error) {
      ++failed;
      std::fprintf(stderr, "site_list_poller: request %d failed: %s\n", ok + failed, error.what());
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    total_ms += ms;
    max_ms = std::max(max_ms, ms);
    next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.interval));
    const auto now = Clock::now();
    if (next < now) next = now;
    if (next >= end) break;
    std::this_thread::sleep_until(next);
  }
  const int count = ok + failed;
  std::printf("peer_requests_ok=%d peer_requests_failed=%d peer_latency_avg_ms=%.1f peer_latency_max_ms=%.1f\n", ok,
              failed, count ? total_ms / count : 0.0, max_ms);
  std::fflush(stdout);
  return failed == 0 && ok > 0 ? 0 : 1;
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
