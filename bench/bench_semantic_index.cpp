// Vector index figures over N clustered unit vectors (real embeddings are clustered: pages on
// one topic lie close together), beside hnswlib's own Python binding on the same vectors in the
// same run:
//  - a start of a fresh process without an index file, up to "Semantic search ready.": the
//    rebuild's time and the process's peak resident memory (while it builds), then SIGTERM (the
//    index file is written on the way out);
//  - a start of a fresh process with that file: time to ready and resident memory;
//  - the index file's size against the quantised vectors plus the graph;
//  - recall@10 against exact float32 search, of the index's own candidates and of the re-scored
//    result (limit 100 asks for 300 candidates), and query latency (p50, p95);
//  - the semantic_search of a text query, with the small fixture embedder.
//
//   bench_semantic_index [N] [--data DIR]   (N defaults to 100000)
//   bench_semantic_index --start            (internal: the start-up run, in the HOME it is given)
//   bench_semantic_index --start-and-stop   (internal: the same, then SIGTERM to itself at once)
//
// The vectors are generated once per N and seed into DIR (default: the throw-away HOME), so that
// repeated runs over a million vectors skip the generation. Works in a throw-away HOME. The
// anchor needs Debian's python3-hnswlib; the start-up runs need the fixture model that
// tests/semantic/fixtures/make_models.py writes (Debian's python3-onnx), without which the index
// is built in this process instead.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "app/preload.h"
#include "app/stop_signals.h"
#include "base/data_dirs.h"
#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "semantic/quantised.h"
#include "store/db.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using embeddings::DIMS;

namespace {

constexpr std::size_t QUERIES = 200;
constexpr std::size_t RECALL_AT = 10;
constexpr std::size_t LIMIT = 100;  // the search page's semantic limit: 300 candidates

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Clustered unit vectors: a direction shared by all (embeddings are anisotropic), 40 topics, 50
// subtopics in each, and each vector its subtopic's centre plus noise. Deterministic per seed.
class ClusteredVectors {
 public:
  // The centres follow from seed, the vectors drawn around them from noise_seed.
  ClusteredVectors(unsigned seed, unsigned noise_seed) : rng_(seed) {
    common_ = gaussian(1.0f);
    for (auto& topic : topics_) topic = gaussian(1.0f);
    for (std::size_t i = 0; i < centres_.size(); ++i) {
      const auto& topic = topics_[i % topics_.size()];
      auto sub = gaussian(0.7f);
      for (std::size_t d = 0; d < DIMS; ++d) sub[d] += 0.5f * common_[d] + topic[d];
      centres_[i] = sub;
    }
    rng_.seed(noise_seed);
  }
  std::vector<float> next() {
    const auto& centre = centres_[std::uniform_int_distribution<std::size_t>(0, centres_.size() - 1)(rng_)];
    auto v = gaussian(0.8f);
    for (std::size_t d = 0; d < DIMS; ++d) v[d] += centre[d];
    embeddings::normalize(v.data());
    return v;
  }

 private:
  // A vector of DIMS normal values whose expected length is `length`.
  std::vector<float> gaussian(float length) {
    std::normal_distribution<float> normal(0.0f, length / std::sqrt(static_cast<float>(DIMS)));
    std::vector<float> v(DIMS);
    for (float& x : v) x = normal(rng_);
    return v;
  }
  std::mt19937 rng_;
  std::vector<float> common_;
  std::vector<std::vector<float>> topics_{40};
  std::vector<std::vector<float>> centres_{2000};
};

// Writes n vectors to path unless a file of that size is there already.
void ensure_vectors(const fs::path& path, std::size_t n) {
  const auto bytes = static_cast<std::uintmax_t>(n) * DIMS * sizeof(float);
  if (fs::exists(path) && fs::file_size(path) == bytes) {
    std::printf("  vectors: reusing %zu from the data folder\n", n);
    return;
  }
  const auto start = Clock::now();
  ClusteredVectors generator(42, 1);
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) throw std::runtime_error("cannot write " + path.string());
  for (std::size_t i = 0; i < n; ++i) {
    auto v = generator.next();
    std::fwrite(v.data(), sizeof(float), DIMS, out);
  }
  std::fclose(out);
  std::printf("  vectors: generated %zu in %.1f s\n", n, seconds_since(start));
}

// Calls use(first row, rows, values) over the file in blocks.
template <class Use>
void for_blocks(const fs::path& path, Use use) {
  constexpr std::size_t BLOCK = 20000;
  std::vector<float> block(BLOCK * DIMS);
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::size_t first = 0;
  while (true) {
    const std::size_t rows = std::fread(block.data(), sizeof(float) * DIMS, BLOCK, in);
    if (rows == 0) break;
    use(first, rows, block.data());
    first += rows;
  }
  std::fclose(in);
}

void store_chunks(const fs::path& vectors, std::size_t n) {
  auto db = db::get_db();
  db->begin();
  const std::size_t pages = std::max<std::size_t>(1, n / 10);
  auto page = db->prepare("INSERT INTO pages (url, title, body) VALUES (?, 'page', 'body')");
  for (std::size_t p = 0; p < pages; ++p) {
    page.reset();
    page.bind_all("https://p" + std::to_string(p) + ".example/");
    page.run();
  }
  auto insert = db->prepare("INSERT INTO chunks (page_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 'chunk', ?)");
  for_blocks(vectors, [&](std::size_t first, std::size_t rows, const float* values) {
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t i = first + r;
      insert.reset();
      insert.bind_all(static_cast<std::int64_t>(i % pages + 1), static_cast<std::int64_t>(i / pages));
      insert.bind_blob(3, values + r * DIMS, DIMS * sizeof(float));
      insert.run();
    }
  });
  db->commit();
}

// The exact nearest RECALL_AT rows (0-based positions, nearest first) of each query.
std::vector<std::vector<std::int64_t>> exact_nearest(const fs::path& vectors, const std::vector<std::vector<float>>& queries) {
  using Entry = std::pair<float, std::int64_t>;  // similarity, row; the queue keeps the worst on top
  std::vector<std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>> best(queries.size());
  for_blocks(vectors, [&](std::size_t first, std::size_t rows, const float* values) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const float* query = queries[q].data();
      for (std::size_t r = 0; r < rows; ++r) {
        const float* v = values + r * DIMS;
        float dot = 0;
        for (std::size_t d = 0; d < DIMS; ++d) dot += query[d] * v[d];
        if (best[q].size() < RECALL_AT) {
          best[q].emplace(dot, static_cast<std::int64_t>(first + r));
        } else if (dot > best[q].top().first) {
          best[q].pop();
          best[q].emplace(dot, static_cast<std::int64_t>(first + r));
        }
      }
    }
  });
  std::vector<std::vector<std::int64_t>> nearest(queries.size());
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (; !best[q].empty(); best[q].pop()) nearest[q].push_back(best[q].top().second);
    std::reverse(nearest[q].begin(), nearest[q].end());
  }
  return nearest;
}

// The share of the true RECALL_AT nearest rows among the first RECALL_AT chunk ids (row + 1).
double recall(const std::vector<std::int64_t>& truth, const std::vector<std::pair<std::int64_t, float>>& hits) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < hits.size() && i < RECALL_AT; ++i) {
    if (std::find(truth.begin(), truth.end(), hits[i].first - 1) != truth.end()) ++found;
  }
  return static_cast<double>(found) / RECALL_AT;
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

// The start-up of a fresh process on the existing HOME: the database, then the preload (the
// index from its file or rebuilt, then the model), as murelin's start runs them. Prints the
// preload's own lines, then the time since main began and the memory. With stop, the process
// then stops as murelin does on SIGTERM (the changed index is written first).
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
  const std::string command =
      "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out + " >/dev/null";
  if (std::system(command.c_str()) != 0) return false;
  fs::create_directories(embeddings::model_dir());
  for (const auto& entry : fs::directory_iterator(out + "/embedder")) {
    fs::copy_file(entry.path(), fs::path(embeddings::model_dir()) / entry.path().filename());
  }
  return true;
}

// hnswlib's Python binding on the same vectors, as murelin configures its index (cosine, M 16,
// ef_construction 200, ef 50, float32 vectors): build on all cores with peak memory, file size,
// recall@10 of a k=300 query against the same truth, query latency, and a fresh process that
// loads the file (time and resident memory).
const char* ANCHOR_SCRIPT = R"PY(
import resource, subprocess, sys, time
import numpy as np
import hnswlib
vectors, n, queries_path, truth_path, index_path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
if len(sys.argv) > 6:
    start = time.time()
    index = hnswlib.Index(space="cosine", dim=384)
    index.load_index(index_path, max_elements=n)
    index.set_ef(50)
    rss = [l for l in open("/proc/self/status") if l.startswith("VmRSS")][0].split()[1]
    print("%.2f %.0f" % (time.time() - start, int(rss) / 1024))
    sys.exit(0)
index = hnswlib.Index(space="cosine", dim=384)
index.init_index(max_elements=max(n, 1024), ef_construction=200, M=16)
start = time.time()
for first in range(0, n, 50000):
    block = np.fromfile(vectors, dtype=np.float32, count=min(50000, n - first) * 384, offset=first * 384 * 4)
    index.add_items(block.reshape(-1, 384), np.arange(first, min(n, first + 50000)), num_threads=-1)
build = time.time() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
index.set_ef(50)
queries = np.fromfile(queries_path, dtype=np.float32).reshape(-1, 384)
truth = np.fromfile(truth_path, dtype=np.int64).reshape(len(queries), -1)
found, lat = 0, []
for q, t in zip(queries, truth):
    start = time.time()
    labels, _ = index.knn_query(q, k=min(300, n))
    lat.append((time.time() - start) * 1e3)
    found += len(set(labels[0][:10]) & set(t))
index.save_index(index_path)
size = __import__("os").path.getsize(index_path) / 2**20
load = subprocess.run([sys.executable] + sys.argv + ["load"], capture_output=True, text=True).stdout.split()
print("  anchor (python3-hnswlib, float32): build on all cores %.1f s, peak memory %.0f MB (vectors read block by block)"
      % (build, peak))
print("    recall@10 %.3f (k=300, ef 50); k=300 query p50 %.2f ms, p95 %.2f ms" % (found / truth.size,
      np.percentile(lat, 50), np.percentile(lat, 95)))
print("    index file %.0f MB; a fresh process loads it in %s s, resident memory then %s MB" % (size, load[0], load[1]))
)PY";

}  // namespace

int main(int argc, char** argv) {
  const auto main_began = Clock::now();
  if (argc > 1 && std::string(argv[1]) == "--start") return start_run(main_began, false);
  if (argc > 1 && std::string(argv[1]) == "--start-and-stop") return start_run(main_began, true);
  std::size_t n = 100000;
  std::string data_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--data" && i + 1 < argc) {
      data_dir = argv[++i];
    } else {
      n = std::stoul(arg);
    }
  }
  char home_template[] = "/tmp/murelin-bench-XXXXXX";
  const std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  if (data_dir.empty()) data_dir = home;
  fs::create_directories(data_dir);
  const fs::path vectors = fs::path(data_dir) / ("clustered-" + std::to_string(n) + ".f32");
  db::init_db();
  std::printf("vector index over %zu clustered unit vectors (M %zu, ef_construction %zu, ef %zu; int8 + scale per "
              "vector, %zu bytes), %u cores\n",
              n, embeddings::HNSW_M, embeddings::HNSW_EF_CONSTRUCTION, embeddings::HNSW_EF,
              embeddings::QUANTISED_BYTES, std::thread::hardware_concurrency());
  ensure_vectors(vectors, n);
  auto start = Clock::now();
  store_chunks(vectors, n);
  std::printf("  storing the rows: %.1f s (database %.0f MB)\n", seconds_since(start),
              static_cast<double>(fs::file_size(murelin::database_path())) / (1 << 20));

  // Queries from the same clusters (not stored), and their exact float32 neighbours.
  std::vector<std::vector<float>> queries;
  {
    ClusteredVectors generator(42, 7);  // the same centres, other draws
    for (std::size_t i = 0; i < QUERIES; ++i) queries.push_back(generator.next());
  }
  start = Clock::now();
  const auto truth = exact_nearest(vectors, queries);
  std::printf("  exact search of %zu queries: %.1f s\n", QUERIES, seconds_since(start));
  {
    // How clustered: the cosine of a query to its nearest and its 10th nearest row, and to a
    // random row.
    std::vector<float> row(DIMS);
    auto read_row = [&](std::int64_t at) {
      std::FILE* in = std::fopen(vectors.c_str(), "rb");
      std::fseek(in, static_cast<long>(at * DIMS * sizeof(float)), SEEK_SET);
      if (std::fread(row.data(), sizeof(float), DIMS, in) != DIMS) row.assign(DIMS, 0);
      std::fclose(in);
      return 1.0 - embeddings::cosine_distance(queries[0].data(), row.data());
    };
    double first = 0, tenth = 0, random = 0;
    for (std::size_t q = 0; q < 20; ++q) {
      std::swap(queries[0], queries[q]);
      first += read_row(truth[q][0]);
      tenth += read_row(truth[q][RECALL_AT - 1]);
      random += read_row(static_cast<std::int64_t>((q * 7919) % n));
      std::swap(queries[0], queries[q]);
    }
    std::printf("  cosine of a query to its nearest row %.3f, to its 10th %.3f, to a random row %.3f\n", first / 20,
                tenth / 20, random / 20);
  }

  const bool have_model = install_fixture_embedder(home);
  const fs::path file = embeddings::index_file_path();
  if (have_model) {
    db::set_setting("semantic_search", "1");
    std::printf("  start-up without an index file (rebuild on all cores), stopped by SIGTERM once ready:\n");
    std::printf("    wall time of the process, the stop (writing the file) included: %.2f s\n",
                timed_start(argv[0], "--start-and-stop"));
    std::printf("  start-up with that index file (load):\n");
    std::printf("    wall time of the process: %.2f s\n", timed_start(argv[0]));
  } else {
    std::printf("  (fixture model not available: the index is built in this process)\n");
    start = Clock::now();
    embeddings::build_index();
    std::printf("  build_index, all cores: %.1f s, peak memory %.0f MB\n", seconds_since(start), memory_mb("VmHWM"));
    embeddings::save_index(file, embeddings::database_id());
  }
  const double graph_mb = static_cast<double>(n) *
                          (4 + 2 * embeddings::HNSW_M * 4 + embeddings::QUANTISED_BYTES + 8 + 8) / (1 << 20);
  std::printf("  index file %.0f MB; quantised vectors %.0f MB + level-0 graph, labels and ids %.0f MB = %.0f MB, "
              "upper levels the rest\n",
              static_cast<double>(fs::file_size(file)) / (1 << 20),
              static_cast<double>(n * embeddings::QUANTISED_BYTES) / (1 << 20),
              graph_mb - static_cast<double>(n * embeddings::QUANTISED_BYTES) / (1 << 20), graph_mb);

  start = Clock::now();
  std::string why;
  if (!embeddings::load_index(file, embeddings::database_id(), &why)) {
    std::printf("  index file not loaded (%s): rebuilding\n", why.c_str());
    embeddings::build_index();
  }
  std::printf("  load_index in this process: %.2f s\n", seconds_since(start));

  {
    auto db = db::get_db();
    std::vector<double> candidates_ms, full_ms;
    double candidates_recall = 0, rescored_recall = 0;
    for (int round = 0; round < 3; ++round) {
      for (std::size_t q = 0; q < QUERIES; ++q) {
        auto t = Clock::now();
        auto candidates = embeddings::_index_candidates(queries[q].data(), 3 * LIMIT);
        candidates_ms.push_back(seconds_since(t) * 1e3);
        t = Clock::now();
        auto hits = embeddings::_nearest_chunks(queries[q].data(), LIMIT, &*db);
        full_ms.push_back(seconds_since(t) * 1e3);
        if (round == 0) {
          candidates_recall += recall(truth[q], candidates);
          rescored_recall += recall(truth[q], hits);
        }
      }
    }
    std::printf("  recall@10 against exact float32 search: index candidates alone %.3f, re-scored %.3f\n",
                candidates_recall / QUERIES, rescored_recall / QUERIES);
    std::printf("  k=300 index query: p50 %.2f ms, p95 %.2f ms; with the re-scoring from the database "
                "(limit 100): p50 %.2f ms, p95 %.2f ms\n",
                percentile(candidates_ms, 0.5), percentile(candidates_ms, 0.95), percentile(full_ms, 0.5),
                percentile(full_ms, 0.95));
  }

  if (have_model) {
    std::vector<double> full, embed_only;
    auto db = db::get_db();
    embeddings::embed({"warm up"}, true);
    const char* texts[] = {"kitten", "car engine", "bread recipes", "planets and stars", "guitar chords"};
    for (int i = 0; i < 300; ++i) {
      const std::string q = std::string(texts[i % 5]) + " " + std::to_string(i);
      auto t = Clock::now();
      embeddings::embed({q}, true);
      embed_only.push_back(seconds_since(t) * 1e3);
      t = Clock::now();
      embeddings::semantic_search(q, 100, &*db);
      full.push_back(seconds_since(t) * 1e3);
    }
    std::printf("  semantic_search (limit 100): p50 %.2f ms, p95 %.2f ms, of which embedding the query (fixture "
                "model) p50 %.2f ms\n",
                percentile(full, 0.5), percentile(full, 0.95), percentile(embed_only, 0.5));
  }

  {
    const std::string queries_path = home + "/queries.f32", truth_path = home + "/truth.i64";
    std::FILE* q = std::fopen(queries_path.c_str(), "wb");
    for (const auto& v : queries) std::fwrite(v.data(), sizeof(float), DIMS, q);
    std::fclose(q);
    std::FILE* t = std::fopen(truth_path.c_str(), "wb");
    for (const auto& row : truth) std::fwrite(row.data(), sizeof(std::int64_t), row.size(), t);
    std::fclose(t);
    const std::string script_path = home + "/anchor.py";
    if (std::FILE* f = std::fopen(script_path.c_str(), "w")) {
      std::fputs(ANCHOR_SCRIPT, f);
      std::fclose(f);
    }
    const std::string command = "/usr/bin/python3 " + script_path + " " + vectors.string() + " " + std::to_string(n) +
                                " " + queries_path + " " + truth_path + " " + home + "/anchor.bin" +
                                " 2>&1 || echo '  (anchor skipped: python3-hnswlib not installed)'";
    std::fflush(stdout);
    if (std::system(command.c_str()) != 0) std::printf("  (anchor failed)\n");
  }
  fs::remove_all(home);
  return 0;
}
