// Background file import: 1000 bookmarks over 100 sites fetched from a local page server by the import
// runner (pages per second), against the sequential rate of the pasted-JSON import (100
// entries fetched one after another on the calling thread), and the search page's latency
// (p50, p95 of the handler, on a library of saved pages) while the import runs against idle,
// with the CPU time of the searching thread beside it.
//
//   bench_file_import [bookmarks (1000)] [saved pages to search (5000)]
//
// Needs root: the page server runs in a network namespace of the benchmark's own, as in the
// page tests. Runs in a temporary HOME.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/import_runner.h"
#include "pages/export_import.h"
#include "pages/handlers.h"
#include "support/page_server.h"
#include "store/db.h"
#include "store/import_store.h"
#include "support/temp_home.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;

namespace {

// The pasted-JSON import's limit: the sequential run fetches that many pages.
const int SEQUENTIAL = static_cast<int>(handlers::MAX_IMPORT);
// Sites the bookmarks are spread over.
const int SITES = 100;

struct Stats {
  double p50 = 0, p95 = 0;
  std::size_t count = 0;
};

Stats stats_of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.95), ms.size()};
}

// The calling thread's CPU time in milliseconds.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One search's elapsed time and the CPU time of the thread that ran it (ms). The CPU time tells
// whether a search did more work during the import, apart from waiting for a core on a machine
// that other work keeps busy.
struct Timing {
  double wall = 0, cpu = 0;
};

Timing search_ms(int round) {
  static const char* const QUERIES[] = {"garden", "solar energy", "river", "kite flying", "mesh network"};
  FormFields query{{"q", {QUERIES[round % 5]}}};
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_ms();
  handlers::handle_search(query);
  const Timing timing{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
                      thread_cpu_ms() - cpu_start};
  // A person searching leaves time between searches; a tight loop would only measure how the
  // searches and the import share the cores.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return timing;
}

std::string page_html(int i) {
  static const char* const WORDS[] = {"garden", "solar", "energy", "river", "kite", "flying", "mesh", "network"};
  std::string body;
  for (int w = 0; w < 200; ++w) body += std::string(WORDS[(i * 7 + w) % 8]) + " ";
  return "<html><head><title>Page " + std::to_string(i) + "</title></head><body><p>" + body + "</p></body></html>";
}

}  // namespace

int main(int argc, char** argv) {
  const int bookmarks = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int library_size = argc > 2 ? std::atoi(argv[2]) : 5000;
  if (!murelin::testing::enter_test_network() ||
      std::system("ip route add local 198.18.0.0/16 dev lo 2>/dev/null || true") != 0) {
    std::fprintf(stderr, "bench_file_import needs root (a network namespace for the page server)\n");
    return 1;
  }
  // The runner asks one site for a page a second at most: the bookmarks lie on SITES sites, each
  // an address (and listener) of its own, as a real bookmark file's do.
  murelin::testing::PageServerOptions options;
  options.trust_in_environment = true;
  for (int site = 0; site < SITES; ++site) {
    options.listeners.push_back({"198.18.1." + std::to_string(1 + site), 0, true});
  }
  murelin::testing::PageServer server(options);
  for (int i = 0; i < bookmarks; ++i) {
    server.serve("/b" + std::to_string(i), {200, "text/html; charset=utf-8", page_html(i), {}});
  }
  for (int i = 0; i < SEQUENTIAL; ++i) {
    server.serve("/s" + std::to_string(i), {200, "text/html; charset=utf-8", page_html(i), {}});
  }
  const auto bookmark_url = [&](int i) {
    const int site = i % SITES;
    return "https://198.18.1." + std::to_string(1 + site) + ":" + std::to_string(server.port(site)) + "/b" +
           std::to_string(i);
  };

  murelin::testing::TempHome home;
  db::set_setting("semantic_search", "0");
  db::set_setting("reranker", "0");
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    for (int i = 0; i < library_size; ++i) {
      db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, '')",
                  "https://saved.example/" + std::to_string(i), "Saved " + std::to_string(i), page_html(i));
    }
    transaction.commit();
  }

  // The pasted-JSON import: sequential, on the calling thread.
  std::string data = "[";
  for (int i = 0; i < SEQUENTIAL; ++i) {
    data += std::string(i ? "," : "") + "{\"url\": \"" + server.url("/s" + std::to_string(i)) + "\"}";
  }
  data += "]";
  const auto sequential_start = Clock::now();
  handlers::handle_import_submit(FormFields{{"data", {data}}});
  const double sequential_s = std::chrono::duration<double>(Clock::now() - sequential_start).count();
  const double sequential_rate = SEQUENTIAL / sequential_s;

  std::vector<double> idle, idle_cpu;
  for (int round = 0; round < 200; ++round) {
    const Timing timing = search_ms(round);
    idle.push_back(timing.wall);
    idle_cpu.push_back(timing.cpu);
  }

  std::string file = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  for (int i = 0; i < bookmarks; ++i) {
    file += "<DT><A HREF=\"" + bookmark_url(i) + "\" TAGS=\"bench\">B" + std::to_string(i) +
            "</A>\n";
  }
  file += "</DL>\n";
  Request request;
  request.method = "POST";
  request.path = "/import/file";
  request.uploads.append("file", file);
  handlers::handle_import_file_submit(request);

  std::vector<double> during, during_cpu;
  double import_s = 0;
  {
    const auto start = Clock::now();
    db::ImportRunner runner;
    for (int round = 0;; ++round) {
      const Timing timing = search_ms(round);
      during.push_back(timing.wall);
      during_cpu.push_back(timing.cpu);
      std::optional<db::ImportProgress> progress;
      {
        db::PooledConnection db = db::get_db();
        progress = db::latest_import_progress(*db, 0);
      }
      if (progress && progress->finished) break;
    }
    import_s = std::chrono::duration<double>(Clock::now() - start).count();
  }

  const Stats idle_stats = stats_of(idle), during_stats = stats_of(during);
  std::printf("file import: %d bookmarks in %.2f s = %.1f pages/s (4 workers)\n", bookmarks, import_s,
              bookmarks / import_s);
  std::printf("pasted-JSON import (sequential): %d pages in %.2f s = %.1f pages/s\n",
              SEQUENTIAL, sequential_s, sequential_rate);
  std::printf("speed-up: %.2fx\n", (bookmarks / import_s) / sequential_rate);
  std::printf("search over %d pages, idle:          p50 %.2f ms  p95 %.2f ms  (%zu searches)\n", library_size,
              idle_stats.p50, idle_stats.p95, idle_stats.count);
  std::printf("search over %d pages, during import: p50 %.2f ms  p95 %.2f ms  (%zu searches)\n", library_size,
              during_stats.p50, during_stats.p95, during_stats.count);
  std::printf("p95 during / idle: %.2fx\n", during_stats.p95 / idle_stats.p95);
  const Stats idle_cpu_stats = stats_of(idle_cpu), during_cpu_stats = stats_of(during_cpu);
  std::printf("search thread CPU time, idle:          p50 %.2f ms  p95 %.2f ms\n", idle_cpu_stats.p50,
              idle_cpu_stats.p95);
  std::printf("search thread CPU time, during import: p50 %.2f ms  p95 %.2f ms  (p95 %.2fx)\n", during_cpu_stats.p50,
              during_cpu_stats.p95, during_cpu_stats.p95 / idle_cpu_stats.p95);
  return 0;
}
