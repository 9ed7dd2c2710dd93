// Searching while the background embedder works through a big backlog, as a large import leaves
// it: a generated library of pages (800 words each, a few links), of which the first part has
// vectors and the rest was saved without, the generated stand-in embedding model loaded, and
// semantic search on (reranker off). GET /?q= is timed through the gateway while idle, then
// while a BackgroundEmbedder catches up, query for query; the embedder's chunks per minute
// come from its own progress (the figures the reindex page shows).
//
//   bench_background_embed [pages] [pages-with-vectors] [rounds]
//
// Runs in a temporary HOME of its own; needs python3 with onnx and numpy for the model.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/percent.h"
#include "library/background_embedder.h"
#include "pages/routes.h"
#include "semantic/catch_up.h"
#include "semantic/embeddings.h"
#include "store/db.h"
#include "web/gateway.h"

namespace fs = std::filesystem;
using namespace murelin;
using Clock = std::chrono::steady_clock;

namespace {

struct Stats {
  double p50 = 0, p95 = 0, max = 0;
};

Stats stats_of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * (ms.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.95), ms.back()};
}

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Made-up words drawn with a Zipf-like skew, so that some words are common.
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
  // n words in sentences of about 20 words.
  std::string text(std::mt19937& rng, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += (i ? " " : "") + words_[pick_(rng)];
      if (i % 20 == 19) out += ".";
    }
    return out;
  }
  const std::string& at(std::size_t i) const { return words_[i]; }

 private:
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> pick_;
};

void generate(int pages, Words& words) {
  std::mt19937 rng(11);
  auto db = db::get_db();
  db::Transaction transaction(*db);
  auto page = db->prepare("INSERT INTO pages (url, title, body, summary) VALUES (?, ?, ?, ?)");
  auto link = db->prepare("INSERT INTO links (page_id, url, label) VALUES (?, ?, ?)");
  for (int i = 0; i < pages; ++i) {
    page.reset();
    page.bind_all("https://site" + std::to_string(i % 400) + ".test/page/" + std::to_string(i), words.text(rng, 5),
                  words.text(rng, 800), words.text(rng, 20));
    page.run();
    const std::int64_t id = db->last_insert_rowid();
    for (int j = 0; j < 5; ++j) {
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

void report(const char* what, const Stats& s) {
  std::fprintf(stderr, "  %-44s p50 %8.2f ms   p95 %8.2f ms   max %8.2f ms\n", what, s.p50, s.p95, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int embedded_first = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  const fs::path home = fs::temp_directory_path() / ("murelin-bench-embed-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);  // never download: the generated model is installed
  db::init_db();
  db::set_setting("semantic_search", "0");

  Words words(6000);
  std::fprintf(stderr, "generating %d pages of 800 words...\n", pages);
  std::fprintf(stderr, "  done in %.0f ms\n", time_ms([&] { generate(pages, words); }));

  const fs::path models = home / "models-src";
  const std::string make = std::string("/usr/bin/python3 ") + MURELIN_SOURCE_DIR +
                           "/tests/semantic/fixtures/make_models.py " + models.string() + " >/dev/null";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "the stand-in model could not be generated\n");
    return 1;
  }
  fs::create_directories(embeddings::model_dir());
  fs::copy(models / "embedder", embeddings::model_dir(), fs::copy_options::recursive);
  embeddings::_get_session();

  // The part of the library that had vectors before the import.
  double first_ms = time_ms([&] {
    auto db = db::get_db();
    std::int64_t after = 0;
    for (int done = 0; done < embedded_first;) {
      const auto looked = embeddings::embed_pages_without_chunks(*db, &after, 64);
      if (looked == 0) break;
      done += static_cast<int>(looked);
    }
  });
  std::int64_t chunks_before = 0, backlog = 0;
  {
    auto db = db::get_db();
    chunks_before = db->query_int("SELECT COUNT(*) FROM chunks").value_or(0);
    backlog = embeddings::count_pages_without_chunks(*db);
  }
  std::fprintf(stderr, "  %lld chunks for the first %d pages in %.0f ms; %lld pages without vectors\n",
               static_cast<long long>(chunks_before), embedded_first, first_ms, static_cast<long long>(backlog));
  db::set_setting("semantic_search", "1");
  db::set_setting("use_reranker", "0");

  std::vector<std::string> queries;
  for (std::size_t i = 0; i < 30; ++i) queries.push_back(words.at(3 + i * 37));
  for (std::size_t i = 0; i < 10; ++i) queries.push_back(words.at(5 + i * 11) + " " + words.at(200 + i * 13));

  handlers::RouteTable routes = handlers::page_routes();
  gateway::GatewayState::local_dispatch = [&routes](const Request& r) { return handlers::dispatch_request(routes, r); };
  gateway::HttpServer server("127.0.0.1", 0);
  std::thread server_thread([&] { server.serve_forever(); });
  const int port = server.port();
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);

  auto request = [&](const std::string& q) { http_get(port, "/?q=" + percent_encode(q)); };
  for (const auto& q : queries) request(q);  // warm-up

  // Idle and busy rounds alternate, so that both meet the same moments of the machine's load
  // (other programs on it come and go). A busy round starts an embedder, waits until its pass
  // has begun, times the queries and stops it (between two batches). Each query is timed as a
  // whole request and, right after, its semantic search alone (embedding the query, the index
  // query under the index lock, the chunk read), as the request thread runs it.
  std::vector<double> idle_ms, busy_ms, idle_semantic_ms, busy_semantic_ms;
  std::int64_t pages_embedded = 0, chunks_embedded = 0;
  double embedding_minutes = 0;
  auto round = [&](std::vector<double>& page_ms, std::vector<double>& semantic_ms) {
    auto db = db::get_db();
    for (const auto& q : queries) {
      page_ms.push_back(time_ms([&] { request(q); }));
      semantic_ms.push_back(time_ms([&] { embeddings::semantic_search(q, 100, &*db); }));
    }
  };
  for (int r = 0; r < rounds; ++r) {
    round(idle_ms, idle_semantic_ms);
    auto embedder = std::make_unique<db::BackgroundEmbedder>(std::chrono::milliseconds(50));
    while (!db::catch_up_progress().running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // into its first batches
    const db::CatchUpProgress before = db::catch_up_progress();
    round(busy_ms, busy_semantic_ms);
    const db::CatchUpProgress after = db::catch_up_progress();
    embedder.reset();
    if (!after.running) std::fprintf(stderr, "  note: a pass ended during a busy round\n");
    pages_embedded += after.pages_done - before.pages_done;
    chunks_embedded += after.chunks_done - before.chunks_done;
    embedding_minutes += std::chrono::duration<double, std::ratio<60>>(after.elapsed - before.elapsed).count();
  }

  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  server.stop();
  server_thread.join();

  const Stats idle = stats_of(idle_ms), busy = stats_of(busy_ms);
  std::fprintf(stderr, "\n%d pages (%d with vectors first), %zu queries x %d rounds each way, semantic search on\n",
               pages, embedded_first, queries.size(), rounds);
  report("GET /?q= idle", idle);
  report("GET /?q= while the embedder catches up", busy);
  report("semantic_search alone, idle", stats_of(idle_semantic_ms));
  report("semantic_search alone, while embedding", stats_of(busy_semantic_ms));
  std::fprintf(stderr, "  p95 while embedding / p95 idle = %.2f (target at most 1.5)\n", busy.p95 / idle.p95);
  const double chunks_per_minute = static_cast<double>(chunks_embedded) / embedding_minutes;
  const double pages_per_minute = static_cast<double>(pages_embedded) / embedding_minutes;
  std::fprintf(stderr, "  embedder beside the searches: %.0f chunks per minute, %.0f pages per minute (%.1f chunks a page)\n",
               chunks_per_minute, pages_per_minute, chunks_per_minute / std::max(pages_per_minute, 1e-9));
  std::fprintf(stderr, "  at that rate a backlog of 100 000 such pages takes %.0f min\n", 100000 / pages_per_minute);
  fs::remove_all(home);
  return 0;
}
