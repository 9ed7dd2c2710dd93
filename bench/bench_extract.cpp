// Extraction throughput on a corpus of real HTML, against gumbo parsing alone.
//
//   bench_extract FOLDER [REPEATS]
//
// Reads every .html file below FOLDER (bench/fetch_corpus.sh installs one and prints its
// folder), then times, best of REPEATS (default 3) passes over the whole corpus:
// - gumbo alone: gumbo_parse and gumbo_destroy_output with gumbo's default options;
// - gumbo alone without recording parse errors (as extraction parses);
// - extraction: extract_page (parse, links, description, title and body).
// Prints MB/s of each and the ratio of the times; the target is a ratio of at most 1.3.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "store/extract.h"

namespace {

double best_seconds(int repeats, const std::function<void()>& pass) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    pass();
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [REPEATS]\n", argv[0]);
    return 2;
  }
  int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<std::string> pages;
  std::size_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[1])) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    pages.push_back(content.str());
    bytes += pages.back().size();
  }
  if (pages.empty()) {
    std::fprintf(stderr, "no .html files below %s\n", argv[1]);
    return 1;
  }
  const std::string base = "https://docs.test/library/page.html";

  std::size_t nodes = 0;
  double parse = best_seconds(repeats, [&] {
    for (const std::string& page : pages) {
      GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
      nodes += output->root->v.element.children.length;
      gumbo_destroy_output(&kGumboDefaultOptions, output);
    }
  });
  // The same parse without recording parse errors, as extraction runs it (extraction also keeps
  // gumbo's tree in an arena instead of malloc).
  GumboOptions quiet = kGumboDefaultOptions;
  quiet.max_errors = 0;
  double parse_quiet = best_seconds(repeats, [&] {
    for (const std::string& page : pages) {
      GumboOutput* output = gumbo_parse_with_options(&quiet, page.data(), page.size());
      nodes += output->root->v.element.children.length;
      gumbo_destroy_output(&quiet, output);
    }
  });
  std::size_t links = 0;
  double extract = best_seconds(repeats, [&] {
    for (const std::string& page : pages) links += murelin::db::extract_page(page, base).links.size();
  });

  double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("corpus: %zu pages, %.1f MB\n", pages.size(), megabytes);
  std::printf("gumbo alone:  %7.1f MB/s (%.3f s)\n", megabytes / parse, parse);
  std::printf("gumbo alone, parse errors not recorded: %7.1f MB/s (%.3f s)\n", megabytes / parse_quiet, parse_quiet);
  std::printf("extraction:   %7.1f MB/s (%.3f s)\n", megabytes / extract, extract);
  std::printf("extraction / gumbo alone time: %.2f (target <= 1.30)\n", extract / parse);
  std::printf("extraction / gumbo alone without error records: %.2f\n", extract / parse_quiet);
  std::printf("(links per pass: %zu, root children: %zu)\n", links / repeats, nodes / (2 * repeats));
  return 0;
}
