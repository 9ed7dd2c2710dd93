// Tokenizer throughput, and how much of embed's time is spent outside the model's Run on
// 512-token chunks.
//
//   bench_semantic_embed [LAYERS]    (LAYERS defaults to 12)
//
// Uses the fixture model of tests/semantic/fixtures/make_models.py (Debian's python3-onnx)
// with LAYERS quantised feed-forward blocks, which gives it roughly the arithmetic of the real
// 12-layer model, in a throw-away HOME.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "semantic/embeddings.h"
#include "store/db.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Texts of `words` words: mostly vocabulary words, some capitalised or accented, some unknown
// (which WordPiece splits into pieces), with punctuation.
std::vector<std::string> make_texts(const std::string& tokenizer_path, std::size_t count, std::size_t words) {
  std::ifstream in(tokenizer_path);
  auto config = nlohmann::json::parse(in);
  std::vector<std::string> vocabulary;
  for (const auto& [token, id] : config["model"]["vocab"].items()) {
    if (token.size() > 2 && token[0] != '[' && token[0] != '#') vocabulary.push_back(token);
  }
  const char* extra[] = {"Kitten", "Café", "unbelievable", "zyx", "Planets,", "engine.", "naïve", "(music)"};
  std::mt19937 rng(3);
  std::vector<std::string> texts;
  for (std::size_t t = 0; t < count; ++t) {
    std::string text;
    for (std::size_t w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += rng() % 8 == 0 ? extra[rng() % 8] : vocabulary[rng() % vocabulary.size()];
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  const int layers = argc > 1 ? std::atoi(argv[1]) : 12;
  char home_template[] = "/tmp/murelin-bench-XXXXXX";
  const std::string home = mkdtemp(home_template);
  setenv("HOME", home.c_str(), 1);
  db::init_db();
  const std::string out = home + "/fixture-models";
  const std::string command = "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out +
                              " --layers " + std::to_string(layers);
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot generate the fixture model (python3-onnx missing?)\n");
    return 1;
  }
  fs::create_directories(embeddings::model_dir());
  for (const auto& entry : fs::directory_iterator(out + "/embedder")) {
    fs::copy_file(entry.path(), fs::path(embeddings::model_dir()) / entry.path().filename());
  }
  auto model = embeddings::_get_session();

  // Tokenizer throughput over about 8 MB of text.
  auto corpus = make_texts(out + "/embedder/tokenizer.json", 4000, 300);
  std::size_t bytes = 0;
  for (const auto& t : corpus) bytes += t.size();
  auto start = Clock::now();
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < corpus.size(); i += 32) {
    std::vector<std::string> batch(corpus.begin() + static_cast<std::ptrdiff_t>(i),
                                   corpus.begin() + static_cast<std::ptrdiff_t>(std::min(corpus.size(), i + 32)));
    for (const auto& e : model.tokenizer->encode_batch(batch)) tokens += e.ids.size();
  }
  const double tokenize_s = seconds_since(start);
  std::printf("tokenizer: %.1f MB in %.2f s = %.1f MB/s (%.0f tokens/s)\n", static_cast<double>(bytes) / 1e6, tokenize_s,
              static_cast<double>(bytes) / 1e6 / tokenize_s, static_cast<double>(tokens) / tokenize_s);

  // embed on 64 chunks that fill the 512-token window, against Run alone on the same batches.
  auto chunks = make_texts(out + "/embedder/tokenizer.json", 64, 600);
  std::vector<std::vector<embeddings::Encoding>> encoded;
  for (std::size_t i = 0; i < chunks.size(); i += 32) {
    encoded.push_back(model.tokenizer->encode_batch(std::vector<std::string>(
        chunks.begin() + static_cast<std::ptrdiff_t>(i), chunks.begin() + static_cast<std::ptrdiff_t>(i + 32))));
  }
  std::printf("chunks of %zu tokens, runs of 32, %d extra layers\n", encoded[0][0].ids.size(), layers);
  embeddings::embed({chunks[0]});  // warm-up
  // Alternating, and the fastest of each: on a shared machine the minimum is the figure least
  // disturbed by other work.
  double embed_s = 1e9, run_s = 1e9;
  const int reps = 5;
  for (int r = 0; r < reps; ++r) {
    start = Clock::now();
    embeddings::embed(chunks);
    embed_s = std::min(embed_s, seconds_since(start));
    start = Clock::now();
    for (const auto& batch : encoded) embeddings::run_model(*model.session, batch, false);
    run_s = std::min(run_s, seconds_since(start));
  }
  // The work embed does besides Run is almost all tokenizing; timed on its own it is a figure
  // that the machine's load disturbs far less than the difference of two long timings.
  double tokenize_chunks_s = 1e9;
  for (int r = 0; r < reps; ++r) {
    start = Clock::now();
    for (std::size_t i = 0; i < chunks.size(); i += 32) {
      model.tokenizer->encode_batch(std::vector<std::string>(chunks.begin() + static_cast<std::ptrdiff_t>(i),
                                                             chunks.begin() + static_cast<std::ptrdiff_t>(i + 32)));
    }
    tokenize_chunks_s = std::min(tokenize_chunks_s, seconds_since(start));
  }
  std::printf("embed of %zu chunks: %.3f s; Run alone: %.3f s; difference: %.1f %% of embed\n", chunks.size(), embed_s,
              run_s, 100.0 * (embed_s - run_s) / embed_s);
  std::printf("tokenizing the same chunks: %.4f s = %.2f %% of embed\n", tokenize_chunks_s,
              100.0 * tokenize_chunks_s / embed_s);
  fs::remove_all(home);
  return 0;
}
