// Search page latency: whole HTTP requests to the gateway (p50, p95) with semantic search off,
// then on with the generated stand-in embedding model, beside the raw full-text query of the
// page timed alone, and the trusted-sites scan timed alone against the same scan written as one
// SQL join. The page is timed with and without the passages under its results, request for
// request in one run, and the browser's completions (GET /suggest) on the same database. The
// first page of every query is checked against the plain BM25 ranking of the whole match list
// (scores compared, so a different order among equal scores still agrees).
//
//   bench_search_page [pages] [links-per-page] [rounds] [off: skip the semantic runs]
//   bench_search_page --library=<home> [rounds] [wall]
//
// The first form generates a small index in a temporary HOME of its own and needs python3 with
// onnx and numpy for the model. The second uses the library that make_library wrote into <home>
// (library_generator.h: 100 000 pages, 3 000 000 links by default) with its own queries,
// semantic search off; it leaves the library as it found it but for the settings it reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/data_dirs.h"
#include "base/percent.h"
#include "library_generator.h"
#include "pages/handlers.h"
#include "pages/routes.h"
#include "pages/search_query.h"
#include "pages/search_results.h"
#include "pages/search_sections.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "store/fts_matches.h"
#include "store/page_store.h"
#include "web/gateway.h"
#include "web/pagination.h"
#include "web/templates.h"
#include "web/text_codec.h"

namespace fs = std::filesystem;
using namespace murelin;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50 = 0, p95 = 0;
};

Stats stats_of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.95)};
}

// With a generated library, time is process CPU time (see cpu_ms): a run of minutes on a
// shared machine meets other programs' load, which wall time would count. On a quiet machine
// "wall" after the rounds asks for wall time, which is what a user waits.
bool time_in_cpu = false;

double cpu_ms(const std::function<void()>& work);

double time_ms(const std::function<void()>& work) {
  if (time_in_cpu) return cpu_ms(work);
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// CPU time of the whole process (client and server threads alike) spent on work: unlike wall
// time, it does not count the time spent waiting for a core on a busy machine.
double cpu_ms(const std::function<void()>& work) {
  auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  const double start = now();
  work();
  return now() - start;
}

// A vocabulary of made-up words, drawn with a Zipf-like skew so that some words are common.
class Words {
 public:
  explicit Words(std::size_t count) {
    const char* syllables[] = {"ka", "lo", "mi", "ren", "to", "sha", "vel", "dor", "ni", "qua",
                               "bre", "xo", "lim", "pa", "zu", "fen", "gri", "os", "tal", "um"};
    std::mt19937 rng(7);
    std::set<std::string> seen;
    while (words_.size() < count) {
      std::string word;
      const int parts = 2 + static_cast<int>(rng() % 2);
      for (int i = 0; i < parts; ++i) word += syllables[rng() % 20];
      if (seen.insert(word).second) words_.push_back(word);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < count; ++i) weights.push_back(1.0 / (i + 1));
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  std::string text(std::mt19937& rng, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + words_[pick_(rng)];
    return out;
  }
  const std::string& at(std::size_t i) const { return words_[i]; }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

void generate(int pages, int links_per_page, Words& words) {
  std::mt19937 rng(11);
  auto db = db::get_db();
  db::Transaction transaction(*db);
  auto page = db->prepare("INSERT INTO pages (url, title, body, note, summary) VALUES (?, ?, ?, ?, ?)");
  auto link = db->prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  for (int i = 0; i < pages; ++i) {
    page.reset();
    page.bind_all("https://site" + std::to_string(i % 400) + ".test/page/" + std::to_string(i), words.text(rng, 5),
                  words.text(rng, 250), i % 5 ? "" : words.text(rng, 6), words.text(rng, 20));
    page.run();
    const std::int64_t id = db->last_insert_rowid();
    for (int j = 0; j < links_per_page; ++j) {
      link.reset();
      link.bind_all(id, "https://site" + std::to_string(i % 400) + ".test/link/" + std::to_string(i * 97 + j),
                    words.text(rng, 3));
      link.run();
    }
  }
  transaction.commit();
}

std::string http_get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the gateway");
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  std::string reply;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (reply.rfind("HTTP/1.0 200", 0) != 0) throw std::runtime_error("unexpected reply: " + reply.substr(0, 80));
  return reply;
}

void report(const char* what, const Stats& s) { std::fprintf(stderr, "  %-58s p50 %8.2f ms   p95 %8.2f ms\n", what, s.p50, s.p95); }

}  // namespace

int main(int argc, char** argv) {
  const std::string first_arg = argc > 1 ? argv[1] : "";
  const bool library = first_arg.rfind("--library=", 0) == 0;
  const int pages = library ? 0 : argc > 1 ? std::atoi(argv[1]) : 10000;
  const int links_per_page = library ? 0 : argc > 2 ? std::atoi(argv[2]) : 30;
  const int rounds = library ? (argc > 2 ? std::atoi(argv[2]) : 3) : argc > 3 ? std::atoi(argv[3]) : 5;
  const bool with_semantic = !library && (argc > 4 ? std::string(argv[4]) != "off" : true);
  time_in_cpu = library && !(argc > 3 && std::string(argv[3]) == "wall");

  const fs::path home = library ? fs::path(first_arg.substr(std::string("--library=").size()))
                                : fs::temp_directory_path() / ("murelin-bench-search-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto database_size = [] {
    std::uintmax_t bytes = 0;
    for (const char* suffix : {"", "-wal"}) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(database_path().string() + suffix, error);
      if (!error) bytes += size;
    }
    return bytes;
  };
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);  // never download: the generated model is installed
  const double init_ms = time_ms([] { db::init_db(); });
  db::set_setting("semantic_search", "0");

  // Queries: single common and mid-frequency words, two-word queries, and a word no text holds
  // (the trusted-sites scan then reads every link). A generated library brings its own.
  std::vector<std::string> queries;
  if (library) {
    queries = bench::library_queries(bench::LibraryShape{}, 100);
  } else {
    Words words(6000);
    std::fprintf(stderr, "generating %d pages with %d links each...\n", pages, links_per_page);
    std::fprintf(stderr, "  done in %.0f ms\n", time_ms([&] { generate(pages, links_per_page, words); }));
    for (std::size_t i = 0; i < 40; ++i) queries.push_back(words.at(3 + i * 37));
    for (std::size_t i = 0; i < 20; ++i) queries.push_back(words.at(5 + i * 11) + " " + words.at(200 + i * 13));
  }
  const std::string nothing = "quxolotlzz";
  const std::uintmax_t database_bytes = database_size();
  std::int64_t library_pages = 0, library_links = 0;
  {
    auto db = db::get_db();
    library_pages = db::count_pages(*db);
    library_links = db->query_int("SELECT count(*) FROM links").value_or(0);
  }

  // The gateway on a free loopback port, dispatching as the program does. Its console lines
  // go to /dev/null while requests are timed.
  // The program's routes and one more: the search page without the passages under its results,
  // so both forms of the page meet the same server, database and load.
  handlers::RouteTable routes = handlers::page_routes();
  routes.get_exact.push_back(
      {"/without-passages", [](const Request& r) { return handlers::handle_search(r.query, false); }});
  gateway::GatewayState::local_dispatch = [&routes](const Request& r) { return handlers::dispatch_request(routes, r); };
  gateway::HttpServer server("127.0.0.1", 0);
  std::thread server_thread([&] { server.serve_forever(); });
  const int port = server.port();
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  auto request = [&](const std::string& q) { http_get(port, "/?q=" + percent_encode(q)); };
  auto raw_query = [&](db::Connection& db, const std::string& q) {
    auto stmt = db.prepare(
        "SELECT p.id, p.url, p.title, p.body, p.note FROM pages_fts f JOIN pages p ON f.rowid = p.id "
        "WHERE pages_fts MATCH ? ORDER BY bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) LIMIT 100");
    stmt.bind(1, handlers::_sanitize_fts_query(q));
    while (stmt.step()) {
    }
  };
  // The plain BM25 ranking of every match by SQL, best first, cut at limit: the ranking the
  // page had before it ranked in one pass, kept here as the reference its first pages are held to.
  auto reference_ranking = [&](db::Connection& db, const std::string& fts_query, int limit) {
    auto stmt = db.prepare(
        "SELECT hits.id, hits.score FROM (SELECT rowid AS id, bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) AS score "
        "FROM pages_fts WHERE pages_fts MATCH ? ORDER BY score LIMIT ?) AS hits JOIN pages p ON p.id = hits.id "
        "ORDER BY hits.score");
    stmt.bind_all(fts_query, limit);
    std::vector<std::pair<std::int64_t, double>> ranked;
    while (stmt.step()) ranked.emplace_back(stmt.column_int(0), stmt.column_double(1));
    return ranked;
  };
  // Whole requests, each query after one warm-up request; with with_raw, the raw full-text
  // query of the same text and the reference ranking (100 ids) are timed right before each
  // request, so all meet the same load. Each is timed in wall time and (but for a generated
  // library, where it would double a long run) in process CPU time.
  struct Measured {
    Stats http, raw, http_cpu, raw_cpu, reference;
  };
  auto measure = [&](const std::vector<std::string>& qs, bool with_raw) {
    std::vector<double> http_ms, raw_ms, http_cpu, raw_cpu, reference_ms;
    auto db = db::get_db();
    for (const auto& q : qs) request(q);
    for (int r = 0; r < rounds; ++r) {
      for (const auto& q : qs) {
        if (with_raw) {
          raw_ms.push_back(time_ms([&] { raw_query(*db, q); }));
          if (!library) raw_cpu.push_back(cpu_ms([&] { raw_query(*db, q); }));
          reference_ms.push_back(
              time_ms([&] { reference_ranking(*db, handlers::_sanitize_fts_query(q), handlers::FULL_TEXT_HITS); }));
        }
        http_ms.push_back(time_ms([&] { request(q); }));
        if (!library) http_cpu.push_back(cpu_ms([&] { request(q); }));
      }
    }
    Measured m;
    m.http = stats_of(http_ms);
    if (!library) m.http_cpu = stats_of(http_cpu);
    if (with_raw) {
      m.raw = stats_of(raw_ms);
      if (!library) m.raw_cpu = stats_of(raw_cpu);
      m.reference = stats_of(reference_ms);
    }
    return m;
  };

  // Agreement: the page's first page of results against the reference's, query by query. The
  // page's ids are scored with the reference's BM25 (which does not depend on the rows asked
  // for), and the two lists agree when their scores match place by place: the same pages, but
  // for a different order among equal scores (and which of equal scores fills the last place).
  int agreeing = 0;
  std::vector<std::string> disagreeing;
  {
    auto db = db::get_db();
    for (const auto& q : queries) {
      const std::string fts_query = handlers::_sanitize_fts_query(q);
      const auto reference = reference_ranking(*db, fts_query, static_cast<int>(handlers::PER_PAGE));
      std::vector<std::int64_t> ids;
      for (const auto& result : handlers::find_search_results(q, 1, *db, false).results) ids.push_back(result.page.id);
      std::vector<double> scores;
      if (!ids.empty()) {
        std::string list;
        for (std::int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
        auto stmt = db->prepare("SELECT rowid, bm25(pages_fts, 10.0, 1.0, 5.0, 3.0) FROM pages_fts WHERE pages_fts "
                                "MATCH ? AND rowid IN (" + list + ")");
        stmt.bind(1, fts_query);
        std::unordered_map<std::int64_t, double> by_id;
        while (stmt.step()) by_id[stmt.column_int(0)] = stmt.column_double(1);
        for (std::int64_t id : ids) scores.push_back(by_id.count(id) ? by_id[id] : 1e300);
      }
      bool same = scores.size() == reference.size();
      for (std::size_t i = 0; same && i < scores.size(); ++i) {
        same = std::fabs(scores[i] - reference[i].second) <= 1e-9 * std::max(1.0, std::fabs(reference[i].second));
      }
      if (same) ++agreeing; else disagreeing.push_back(q);
    }
  }

  const Measured off = measure(queries, true);
  const Measured off_nothing = measure({nothing}, false);

  // The page with and without passages, each query requested both ways in turn (after one
  // warm-up of each), so that both see the same moments of load.
  std::vector<double> with_passages_ms, without_passages_ms, with_passages_cpu, without_passages_cpu;
  {
    auto with_passages = [&](const std::string& q) { http_get(port, "/?q=" + percent_encode(q)); };
    auto without_passages = [&](const std::string& q) { http_get(port, "/without-passages?q=" + percent_encode(q)); };
    for (const auto& q : queries) {
      with_passages(q);
      without_passages(q);
    }
    // Which form goes first alternates, so neither always follows the other's work.
    for (int r = 0; r < (library ? 2 : 2 * rounds); ++r) {
      for (const auto& q : queries) {
        auto timed_with = [&] {
          with_passages_ms.push_back(time_ms([&] { with_passages(q); }));
          if (!library) with_passages_cpu.push_back(cpu_ms([&] { with_passages(q); }));
        };
        auto timed_without = [&] {
          without_passages_ms.push_back(time_ms([&] { without_passages(q); }));
          if (!library) without_passages_cpu.push_back(cpu_ms([&] { without_passages(q); }));
        };
        if (r % 2 == 0) {
          timed_with();
          timed_without();
        } else {
          timed_without();
          timed_with();
        }
      }
    }
  }

  // Completions while typing: the first one to four letters of words, and a word and a half.
  std::vector<std::string> typed;
  for (std::size_t i = 0; i < 50 && i < queries.size(); ++i) {
    const std::string& q = queries[i];
    const std::size_t space = q.rfind(' ');
    typed.push_back(space == std::string::npos ? q.substr(0, 1 + i % 4) : q.substr(0, space + 3));
  }
  std::vector<double> suggest_ms;
  for (const auto& t : typed) http_get(port, "/suggest?q=" + percent_encode(t));
  for (int r = 0; r < rounds; ++r) {
    for (const auto& t : typed) {
      suggest_ms.push_back(time_ms([&] { http_get(port, "/suggest?q=" + percent_encode(t)); }));
    }
  }

  // Where a request's time goes: the page's parts timed one by one, in process.
  std::vector<double> count_ms, trusted_ms, remote_ms, handler_ms, wrap_ms, ids_ms, matches_ms;
  {
    auto db = db::get_db();
    for (int r = 0; r < rounds; ++r) {
      for (const auto& q : queries) {
        count_ms.push_back(time_ms([&] { db->query_int("SELECT count(*) FROM pages"); }));
        trusted_ms.push_back(time_ms([&] { handlers::trusted_sites_section(q, {}, *db); }));
        remote_ms.push_back(time_ms([&] { handlers::subscription_results_section(handlers::_sanitize_fts_query(q), *db); }));
        wrap_ms.push_back(time_ms([&] { templates::wrap_page("x"); }));
        const std::string fts_query = handlers::_sanitize_fts_query(q);
        std::vector<std::int64_t> ids;
        ids_ms.push_back(time_ms([&] { ids = db::find_page_ids_by_text(*db, fts_query, 100); }));
        ids.resize(std::min<std::size_t>(ids.size(), 10));
        matches_ms.push_back(time_ms([&] { db::find_body_matches(*db, fts_query, ids); }));
        FormFields query;
        query.append("q", q);
        handler_ms.push_back(time_ms([&] { handlers::handle_search(query); }));
      }
    }
  }

  // The trusted-sites scan alone when no label matches, beside the same scan as one SQL join.
  std::vector<double> scan_ms, sql_ms;
  {
    auto db = db::get_db();
    for (int r = 0; r < rounds * 4; ++r) {
      scan_ms.push_back(time_ms([&] { handlers::trusted_sites_section(nothing, {}, *db); }));
      sql_ms.push_back(time_ms([&] {
        auto stmt = db->prepare(
            "SELECT l.url, l.label, p.title AS source_title FROM links l JOIN pages p ON l.page_id = p.id");
        while (stmt.step()) {
        }
      }));
    }
  }

  // Semantic search on: the generated embedder, every page embedded, the index built.
  const fs::path models = home / "models-src";
  const std::string make = std::string("/usr/bin/python3 ") + MURELIN_SOURCE_DIR +
                           "/tests/semantic/fixtures/make_models.py " + models.string() + " >/dev/null";
  Measured on{}, on_reranked{};
  double embed_ms = 0;
  if (with_semantic && std::system(make.c_str()) == 0) {
    fs::create_directories(embeddings::model_dir());
    fs::copy(models / "embedder", embeddings::model_dir(), fs::copy_options::recursive);
    embed_ms = time_ms([] { embeddings::reindex_all(); });
    db::set_setting("semantic_search", "1");
    db::set_setting("use_reranker", "0");
    on = measure(queries, false);
    fs::create_directories(embeddings::reranker_dir());
    fs::copy(models / "cross-encoder", embeddings::reranker_dir(), fs::copy_options::recursive);
    db::set_setting("use_reranker", "1");
    on_reranked = measure(queries, false);
  }

  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  server.stop();
  server_thread.join();

  std::fprintf(stderr, "\n%lld pages, %lld links, %zu queries x %d rounds\n", static_cast<long long>(library_pages),
               static_cast<long long>(library_links), queries.size(), rounds);
  if (time_in_cpu) std::fprintf(stderr, "  times are process CPU time (client and server), not wall time\n");
  else if (library) std::fprintf(stderr, "  times are wall time (run on a quiet machine)\n");
  std::fprintf(stderr, "  database %.0f MB (file and write-ahead log); init_db at start %.0f ms\n",
               static_cast<double>(database_bytes) / 1e6, init_ms);
  report("raw FTS5 query (bm25, join before LIMIT 100)", off.raw);
  report("reference ranking: bm25 of every match, 100 ids", off.reference);
  report("GET /?q= semantic off", off.http);
  report("GET /?q= semantic off, no label matches (full link scan)", off_nothing.http);
  std::fprintf(stderr, "  first page as the reference's: %d of %zu queries (%.1f %%; target at least 99 %%)\n", agreeing,
               queries.size(), 100.0 * agreeing / static_cast<double>(queries.size()));
  for (const auto& q : disagreeing) std::fprintf(stderr, "    differs: %s\n", q.c_str());
  if (!library) {
    report("CPU: raw FTS5 query", off.raw_cpu);
    report("CPU: GET /?q= semantic off (client and server)", off.http_cpu);
  }
  report("  part: SELECT count(*) FROM pages", stats_of(count_ms));
  report("  part: trusted-sites section", stats_of(trusted_ms));
  report("  part: subscription results", stats_of(remote_ms));
  report("  part: page template (settings reads)", stats_of(wrap_ms));
  report("  part: full-text ranking (100 ids)", stats_of(ids_ms));
  report("  part: matched words of the first ten (passages)", stats_of(matches_ms));
  report("  handle_search called directly (no HTTP)", stats_of(handler_ms));
  const Stats with_passages = stats_of(with_passages_ms), without_passages = stats_of(without_passages_ms);
  report("GET /?q= semantic off, with passages", with_passages);
  report("GET /?q= semantic off, without passages", without_passages);
  const Stats with_passages_c = stats_of(with_passages_cpu), without_passages_c = stats_of(without_passages_cpu);
  if (!library) {
    report("CPU: GET /?q= semantic off, with passages", with_passages_c);
    report("CPU: GET /?q= semantic off, without passages", without_passages_c);
  }
  std::fprintf(stderr, "  with / without passages = %.2f at p50, %.2f at p95 wall; %.2f, %.2f CPU (target at most 1.2)\n",
               with_passages.p50 / without_passages.p50, with_passages.p95 / without_passages.p95,
               with_passages_c.p50 / without_passages_c.p50, with_passages_c.p95 / without_passages_c.p95);
  report("GET /suggest?q= (1 to 4 letters, a word and a half)", stats_of(suggest_ms));
  std::fprintf(stderr, "  (target: /suggest at most 20 ms at p95)\n");
  report("trusted-sites scan alone, no label matches", stats_of(scan_ms));
  report("same scan as one SQL join (rows stepped only)", stats_of(sql_ms));
  if (embed_ms > 0) {
    std::fprintf(stderr, "  (embedding every page with the generated model: %.0f ms)\n", embed_ms);
    report("GET /?q= semantic on, reranker off", on.http);
    report("GET /?q= semantic on, reranker on (generated cross-encoder)", on_reranked.http);
    report("CPU: GET /?q= semantic on, reranker off", on.http_cpu);
    report("CPU: GET /?q= semantic on, reranker on", on_reranked.http_cpu);
  } else {
    std::fprintf(stderr, "  semantic runs skipped: the stand-in model could not be generated\n");
  }
  if (!library) {
    std::fprintf(stderr, "  semantic off p50 / raw FTS5 p50 = %.2f wall, %.2f CPU (target at most 1.5)\n",
                 off.http.p50 / off.raw.p50, off.http_cpu.p50 / off.raw_cpu.p50);
    fs::remove_all(home);
  }
  return 0;
}
