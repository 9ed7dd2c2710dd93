// Vector index figures: rebuilding from N stored chunk vectors (all cores against one thread),
// writing the index file, the start-up of a fresh process up to "Semantic search ready." with
// and without a matching index file (and its resident memory), a start right after a process
// that rebuilt the index was stopped (SIGTERM) as soon as it was ready, and the latency of
// semantic queries over them.
//
//   bench_semantic_index [N]     (N defaults to 100000)
//   bench_semantic_index --start (internal: the start-up run, in the HOME it is given)
//   bench_semantic_index --start-and-stop (internal: the same, then SIGTERM to itself at once)
//
// Works in a throw-away HOME. For comparison under the same load, the same vectors are also
// indexed by hnswlib's own Python binding (Debian's python3-hnswlib) when it is installed.
// The query-embedding part uses the small fixture model that
// tests/semantic/fixtures/make_models.py writes (Debian's python3-onnx); without it, that
// part is skipped.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "app/preload.h"
#include "app/stop_signals.h"
#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "store/db.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(embeddings::DIMS);
  double sum = 0;
  for (float& x : v) {
    x = normal(rng);
    sum += static_cast<double>(x) * x;
  }
  for (float& x : v) x /= static_cast<float>(std::sqrt(sum));
  return v;
}

// hnswlib's Python binding on the same vectors: build on one thread and on all, then k=300.
const char* ANCHOR_SCRIPT = R"(
import sys, time
import numpy as np
import hnswlib
n = int(sys.argv[2])
data = np.fromfile(sys.argv[1], dtype=np.float32).reshape(n, 384)
times = {}
for threads in (1, -1):
    index = hnswlib.Index(space="cosine", dim=384)
    index.init_index(max_elements=max(n, 1024), ef_construction=200, M=16)
    start = time.time()
    index.add_items(data, np.arange(n), num_threads=threads)
    times[threads] = time.time() - start
index.set_ef(50)
rng = np.random.default_rng(1)
lat = []
for _ in range(2000):
    q = rng.normal(size=384).astype(np.float32)
    start = time.time()
    index.knn_query(q, k=min(300, n))
    lat.append((time.time() - start) * 1e3)
print("  anchor (python3-hnswlib): 1 thread %.1f s, all cores %.1f s; k=300 query p50 %.2f ms"
      % (times[1], times[-1], float(np.percentile(lat, 50))))
)";

void store_random_chunks(std::size_t n, std::mt19937& rng, const std::string& raw_path) {
  std::FILE* raw = std::fopen(raw_path.c_str(), "wb");
  auto db = db::get_db();
  db->begin();
  const std::size_t pages = std::max<std::size_t>(1, n / 100);
  for (std::size_t p = 0; p < pages; ++p) {
    db->execute("INSERT INTO pages (url, title, body) VALUES (?, 'page', 'body')", "https://p" + std::to_string(p) + ".example/");
  }
  auto insert = db->prepare("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'chunk', ?)");
  for (std::size_t i = 0; i < n; ++i) {
    auto v = random_unit(rng);
    if (raw) std::fwrite(v.data(), sizeof(float), v.size(), raw);
    insert.reset();
    insert.bind_all(static_cast<std::int64_t>(i % pages + 1), static_cast<std::int64_t>(i / pages));
    insert.bind_blob(3, v.data(), v.size() * sizeof(float));
    insert.run();
  }
  db->commit();
  if (raw) std::fclose(raw);
}

// "VmRSS" or "VmHWM" of this process in MB.
double memory_mb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') kb = std::atof(line + length + 1);
  }
  std::fclose(f);
  return kb / 1024;
}

// The start-up of a fresh process on the existing HOME: the database, then the preload (model,
// then the index from its file or rebuilt), as murelin's start runs them. Prints the preload's
// own lines, then the time since main began and the memory.
// With stop, the process then stops as murelin does on SIGTERM (the changed index is written
// first) and prints how long the stop took.
int start_run(Clock::time_point main_began, bool stop) {
  if (stop) app::handle_stop_signals();
  db::init_db();
  embeddings::IndexSaver saver(embeddings::index_file_path(), embeddings::database_id());
  app::_preload_embeddings();
  std::printf("ready %.2f s after start; resident memory %.0f MB (peak %.0f MB)\n", seconds_since(main_began),
              memory_mb("VmRSS"), memory_mb("VmHWM"));
  std::fflush(stdout);
  if (stop) {
    ::kill(::getpid(), SIGTERM);
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 0;
}

// Runs start_run in a child process (this program with mode) and returns its wall time.
double timed_start(const char* self, const char* mode = "--start") {
  std::fflush(stdout);
  const auto start = Clock::now();
  const std::string command = std::string(self) + " " + mode + " 2>&1 | sed 's/^/    /'";
  const int status = std::system(command.c_str());
  if (status != 0) std::printf("    (start-up run ended with status %d)\n", status);
  return seconds_since(start);
}

bool install_fixture_embedder(const std::string& home) {
  const std::string out = home + "/fixture-models";
  const std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out;
  if (std::system(command.c_str()) != 0) return false;
  fs::create_directories(embeddings::model_dir());
  for (const auto& entry : fs::directory_iterator(out + "/embedder")) {
    fs::copy_file(entry.path(), fs::path(embeddings::model_dir()) / entry.path().filename());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const auto main_began = Clock::now();
  if (argc > 1 && std::string(argv[1]) == "--start") return start_run(main_began, false);
  if (argc > 1 && std::string(argv[1]) == "--start-and-stop") return start_run(main_began, true);
  const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  char home_template[] = "/tmp/murelin-bench-XXXXXX";
  const std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  db::init_db();
  std::mt19937 rng(42);
  std::printf("vector index over %zu random unit vectors (M %zu, ef_construction %zu, ef %zu), %u cores\n", n,
              embeddings::HNSW_M, embeddings::HNSW_EF_CONSTRUCTION, embeddings::HNSW_EF, std::thread::hardware_concurrency());
  auto start = Clock::now();
  const std::string raw_path = home + "/vectors.f32";
  store_random_chunks(n, rng, raw_path);
  std::printf("  storing the rows: %.1f s\n", seconds_since(start));

  start = Clock::now();
  embeddings::build_index(nullptr, 1);
  const double single = seconds_since(start);
  std::printf("  build_index, 1 thread: %.1f s\n", single);
  start = Clock::now();
  embeddings::build_index();
  const double parallel = seconds_since(start);
  std::printf("  build_index, all cores: %.1f s (speed-up %.2f)\n", parallel, single / parallel);

  start = Clock::now();
  embeddings::save_index(embeddings::index_file_path(), embeddings::database_id());
  std::printf("  writing the index file: %.2f s (%.0f MB)\n", seconds_since(start),
              static_cast<double>(fs::file_size(embeddings::index_file_path())) / (1024 * 1024));

  // Start-up in a fresh process, with the fixture model (murelin loads its model first).
  const bool have_model = install_fixture_embedder(home);
  if (!have_model) {
    std::printf("  (fixture model not available: start-up and semantic_search timing skipped)\n");
  } else {
    db::set_setting("semantic_search", "1");
    const fs::path file = embeddings::index_file_path();
    const fs::path aside = file.string() + ".aside";
    fs::rename(file, aside);
    std::printf("  start-up without an index file (rebuild):\n");
    std::printf("    wall time of the process: %.2f s\n", timed_start(argv[0]));
    fs::rename(aside, file);
    std::printf("  start-up with a matching index file (load):\n");
    std::printf("    wall time of the process: %.2f s\n", timed_start(argv[0]));
    fs::rename(file, aside);
    std::printf("  start-up without an index file (rebuild), stopped by SIGTERM as soon as it is ready:\n");
    std::printf("    wall time of the process, the stop included: %.2f s\n", timed_start(argv[0], "--start-and-stop"));
    std::printf("  the start after that stop:\n");
    std::printf("    wall time of the process: %.2f s\n", timed_start(argv[0]));
    if (fs::exists(file)) fs::remove(aside);
    else fs::rename(aside, file);
  }

  {
    const std::string script_path = home + "/anchor.py";
    if (std::FILE* f = std::fopen(script_path.c_str(), "w")) {
      std::fputs(ANCHOR_SCRIPT, f);
      std::fclose(f);
    }
    const std::string command = "/usr/bin/python3 " + script_path + " " + raw_path + " " + std::to_string(n) +
                                " 2>/dev/null || echo '  (anchor skipped: python3-hnswlib not installed)'";
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::printf("  (anchor failed)\n");
  }

  // Nearest-neighbour query alone: limit 100 asks for k = 300.
  std::vector<double> knn;
  for (int i = 0; i < 2000; ++i) {
    auto q = random_unit(rng);
    auto t = Clock::now();
    auto hits = embeddings::_nearest_chunks(q.data(), 100);
    knn.push_back(seconds_since(t) * 1e3);
    if (hits.size() != std::min<std::size_t>(300, n)) std::printf("  unexpected hit count %zu\n", hits.size());
  }
  std::printf("  k=300 query: p50 %.2f ms, p90 %.2f ms\n", percentile(knn, 0.5), percentile(knn, 0.9));

  if (have_model) {
    std::vector<double> full, embed_only, knn_after_embed;
    auto db = db::get_db();
    embeddings::embed({"warm up"}, true);
    const char* queries[] = {"kitten", "car engine", "bread recipes", "planets and stars", "guitar chords"};
    for (int i = 0; i < 500; ++i) {
      const std::string q = std::string(queries[i % 5]) + " " + std::to_string(i);
      auto t = Clock::now();
      auto v = embeddings::_decompress(embeddings::embed({q}, true));
      embed_only.push_back(seconds_since(t) * 1e3);
      t = Clock::now();
      embeddings::_nearest_chunks(v.row(0), 100);
      knn_after_embed.push_back(seconds_since(t) * 1e3);
      t = Clock::now();
      embeddings::semantic_search(q, 100, &*db);
      full.push_back(seconds_since(t) * 1e3);
    }
    const double p50_full = percentile(full, 0.5);
    const double p50_embed = percentile(embed_only, 0.5);
    std::printf("  semantic_search (limit 100): p50 %.2f ms, of which embedding the query (fixture model) p50 %.2f ms;"
                " without it %.2f ms\n",
                p50_full, p50_embed, p50_full - p50_embed);
    std::printf("  k=300 query of an embedded query text, right after embedding it: p50 %.2f ms\n",
                percentile(knn_after_embed, 0.5));
  }
  fs::remove_all(home);
  return 0;
}
