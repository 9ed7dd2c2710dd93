// The two ends of sharing with a full list of 5000 saved pages: building the site-list answer
// (one tag query per site) and storing a peer's full answer as remote entries (one transaction,
// semantic search off).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "pages/handlers.h"
#include "pages/sharing.h"
#include "store/db.h"
#include "store/tag_store.h"
#include "web/json.h"

namespace {

using namespace murelin;

// A fresh HOME with 5000 pages of two tags each, sharing on; removed when the program ends.
class SharedLibrary {
 public:
  SharedLibrary() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murelin-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    // mkdtemp replaces the X's in pattern in place, so the path is only valid to copy after the
    // call.
    home_ = pattern;
    ::setenv("HOME", home_.c_str(), 1);
    db::init_db();
    db::set_setting("sharing_enabled", "1");
    db::set_setting("semantic_search", "0");
    auto conn = db::get_db();
    // One transaction spans all the page and tag inserts, which spares a commit per page while the
    // fixture is built.
    db::Transaction transaction(*conn);
    for (int i = 0; i < handlers::MAX_API_SITES; ++i) {
      conn->execute(
          "INSERT INTO pages (url, title, body, note, last_modified) VALUES (?, ?, 'body', 'a short note', ?)",
          "https://example.com/articles/" + std::to_string(i), "Article number " + std::to_string(i),
          i % 10 == 0 ? "2026-06-01T00:00:00" : "2026-01-01T00:00:00");
      // The row id is read straight after the page's INSERT, before tagging can insert rows of its
      // own. With 5000 pages, "reading" is on every page and each of the 50 topic tags on 100.
      handlers::_set_page_tags(conn->last_insert_rowid(), "reading, topic" + std::to_string(i % 50), *conn);
    }
    transaction.commit();
    conn->execute("INSERT INTO subscriptions (dest_hash, name) VALUES ('00000000000000000000000000000000', 'p')");
  }
  ~SharedLibrary() {
    // Pooled connections are dropped before their database files are deleted. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    db::clear_pool();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::string home_;
};

// Built on the first call and shared by the benchmarks, which call it before their timed loops so
// that filling the database is not measured.
SharedLibrary& library() {
  static SharedLibrary instance;
  return instance;
}

void BM_ApiSitesFull(benchmark::State& state) {
  library();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Response response = handlers::handle_api_sites({});
    bytes = response.body.size();
    benchmark::DoNotOptimize(response);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ApiSitesFull)->Unit(benchmark::kMillisecond);

// The since date falls between the fixture's two last_modified values: pages with i % 10 == 0, 500
// of 5000, are later than it.
void BM_ApiSitesDelta(benchmark::State& state) {
  library();
  FormFields query{{"since", {"2026-03-01T00:00:00"}}};
  for (auto _ : state) benchmark::DoNotOptimize(handlers::handle_api_sites(query));
}
BENCHMARK(BM_ApiSitesDelta)->Unit(benchmark::kMillisecond);

// The answer is built and parsed once, untimed. sites and all_urls are pointers obtained from
// answer, so it has to outlive the loop. Nothing is cleared between iterations, so later ones
// store the same list again.
void BM_StoreFullAnswer(benchmark::State& state) {
  library();
  const Value answer = parse_json(handlers::handle_api_sites({}).body);
  const List* sites = handlers::_peer_list(answer, "sites");
  const List* all_urls = handlers::_peer_list(answer, "all_urls");
  for (auto _ : state) {
    auto conn = db::get_db();
    benchmark::DoNotOptimize(handlers::_store_site_list(*conn, 1, sites, all_urls, "p"));
  }
}
BENCHMARK(BM_StoreFullAnswer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
