// History import: a browser history of 20 000 pages over many sites, served by the test page
// server, uploaded (the preview's time), confirmed, and fetched by the import runner with its
// politeness to each site (at most 2 requests at once and 1 s between requests per site):
// pages per minute, and the search page's latency (p50, p95 of the handler, on a library of
// saved pages) while the import runs against idle.
//
//   bench_history_import [pages (20000)] [sites (250)] [saved pages to search (5000)]
//
// Needs root: the page server runs in a network namespace of the benchmark's own, where a range
// of addresses is made local so that each site has an address (and a listener) of its own.
// Runs in a temporary HOME.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library/import_runner.h"
#include "pages/handlers.h"
#include "store/db.h"
#include "store/import_store.h"
#include "store/settings.h"
#include "support/history_fixtures.h"
#include "support/page_server.h"
#include "support/temp_home.h"
#include "web/csrf.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;

namespace {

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

double search_ms(int round) {
  static const char* const QUERIES[] = {"garden", "solar energy", "river", "kite flying", "mesh network"};
  FormFields query{{"q", {QUERIES[round % 5]}}};
  const auto start = Clock::now();
  handlers::handle_search(query);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // A person searching leaves time between searches.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ms;
}

std::string page_html(const std::string& path) {
  static const char* const WORDS[] = {"garden", "solar", "energy", "river", "kite", "flying", "mesh", "network"};
  const std::size_t seed = std::hash<std::string>{}(path);
  std::string body;
  for (int w = 0; w < 200; ++w) body += std::string(WORDS[(seed + w * 7) % 8]) + " ";
  return "<html><head><title>Page " + path + "</title></head><body><p>" + body + "</p></body></html>";
}

std::string site_address(int site) { return "198.18." + std::to_string(1 + site / 250) + "." + std::to_string(1 + site % 250); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int page_count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int sites = argc > 2 ? std::atoi(argv[2]) : 250;
  const int library_size = argc > 3 ? std::atoi(argv[3]) : 5000;
  if (!murelin::testing::enter_test_network() ||
      std::system("ip route add local 198.18.0.0/16 dev lo 2>/dev/null || true") != 0) {
    std::fprintf(stderr, "bench_history_import needs root (a network namespace for the page server)\n");
    return 1;
  }
  murelin::testing::PageServerOptions options;
  options.trust_in_environment = true;
  for (int site = 0; site < sites; ++site) options.listeners.push_back({site_address(site), 0, true});
  murelin::testing::PageServer server(options);
  server.route("/", [](murelin::testing::Exchange& exchange) {
    exchange.reply({200, "text/html; charset=utf-8", page_html(exchange.target()), {}});
  });

  murelin::testing::TempHome home;
  db::set_setting("semantic_search", "0");
  db::set_setting("reranker", "0");
  {
    db::PooledConnection db = db::get_db();
    db::Transaction transaction(*db);
    for (int i = 0; i < library_size; ++i) {
      db->execute("INSERT INTO pages (url, title, body, note) VALUES (?, ?, ?, '')",
                  "https://saved.example/" + std::to_string(i), "Saved " + std::to_string(i),
                  page_html("/saved/" + std::to_string(i)));
    }
    transaction.commit();
  }

  // The history: every page visited twice or more, in a browser's order (by site), with a
  // tenth more rows that the import leaves out (single visits, search results, sign-in links).
  std::vector<murelin::testing::HistoryFixtureRow> rows;
  for (int i = 0; i < page_count; ++i) {
    const int site = i % sites;
    rows.push_back({"https://" + site_address(site) + ":" + std::to_string(server.port(site)) + "/p" +
                        std::to_string(i),
                    "Visited " + std::to_string(i), 2 + i % 7, 1700000000 + i});
  }
  for (int i = 0; i < page_count / 10; ++i) {
    rows.push_back({i % 2 ? "https://www.google.com/search?q=x" + std::to_string(i)
                          : "https://example.org/once/" + std::to_string(i),
                    "Left out", i % 2 ? 5 : 1, 1700000000});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.url < b.url; });
  murelin::testing::HistoryFixtureOptions wal;
  wal.wal = true;
  const std::string file = murelin::testing::make_history_file(murelin::testing::Browser::firefox, rows, wal);

  std::vector<double> idle;
  for (int round = 0; round < 100; ++round) idle.push_back(search_ms(round));

  handlers::_set_request_token("bench-browser");
  Request upload;
  upload.method = "POST";
  upload.path = "/import/file";
  upload.uploads.append("file", file);
  const auto preview_start = Clock::now();
  const Response preview = handlers::handle_import_file_submit(upload);
  const double preview_s = seconds_since(preview_start);
  const std::string marker = "name=\"upload\" value=\"";
  const std::size_t at = preview.body.find(marker);
  if (at == std::string::npos) {
    std::fprintf(stderr, "no preview: %s\n", preview.body.c_str());
    return 1;
  }
  FormFields confirm{{"upload", {preview.body.substr(at + marker.size(), 32)}}, {"action", {"import"}}};
  const auto confirm_start = Clock::now();
  const Response confirmed = handlers::handle_history_submit(confirm);
  const double confirm_s = seconds_since(confirm_start);
  if (confirmed.status != 303) {
    std::fprintf(stderr, "not confirmed: %s\n", confirmed.body.c_str());
    return 1;
  }

  std::vector<double> during;
  double import_s = 0;
  db::ImportProgress last;
  {
    const auto start = Clock::now();
    db::ImportRunner runner;
    for (int round = 0;; ++round) {
      during.push_back(search_ms(round));
      std::optional<db::ImportProgress> progress;
      {
        db::PooledConnection db = db::get_db();
        progress = db::latest_import_progress(*db, 0);
      }
      if (round % 200 == 0 && progress) {
        std::fprintf(stderr, "%.0f s: %lld of %lld, %.0f pages/min\n", seconds_since(start),
                     static_cast<long long>(progress->ended), static_cast<long long>(progress->total),
                     progress->per_minute);
      }
      if (progress && progress->finished) {
        last = *progress;
        break;
      }
    }
    import_s = seconds_since(start);
  }

  const Stats idle_stats = stats_of(idle), during_stats = stats_of(during);
  std::printf("history: %zu rows (Firefox layout, WAL mode), %d pages over %d sites\n", rows.size(), page_count,
              sites);
  std::printf("preview (read, merge, hold, count already saved): %.2f s; confirm (queue): %.2f s\n", preview_s,
              confirm_s);
  std::printf("import: %lld of %lld ended (%lld failed) in %.1f s = %.0f pages/min (4 workers, 2 at once and 1 s "
              "apart per site)\n",
              static_cast<long long>(last.ended), static_cast<long long>(last.total),
              static_cast<long long>(last.failed), import_s, last.ended / import_s * 60.0);
  std::printf("search over %d pages, idle:          p50 %.2f ms  p95 %.2f ms  (%zu searches)\n", library_size,
              idle_stats.p50, idle_stats.p95, idle_stats.count);
  std::printf("search over %d+ pages, during import: p50 %.2f ms  p95 %.2f ms  (%zu searches)\n", library_size,
              during_stats.p50, during_stats.p95, during_stats.count);
  return 0;
}
