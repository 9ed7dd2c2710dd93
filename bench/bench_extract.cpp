// Extraction throughput on a corpus of real HTML, against gumbo parsing alone.
//
//   bench_extract FOLDER [REPEATS]
//
// Reads every .html file below FOLDER, following symbolic links (bench/fetch_corpus.sh
// installs a corpus and prints its folder), then times, best of REPEATS (default 3) passes
// over the whole corpus, in processor time of the benchmark's thread:
// - gumbo alone: gumbo_parse and gumbo_destroy_output with gumbo's default options;
// - gumbo alone without recording parse errors (as extraction parses);
// - extraction: extract_page (parse, links, description, title and body).
// Prints MB/s of each and the ratio of the times; the target is a ratio of at most 1.3. When
// FOLDER holds several subfolders (one per package in the mixed corpus), it prints the ratio
// of each first.
#include <gumbo.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/extract.h"

namespace {

// Processor time of this thread: on a machine shared with builds, wall time measures the others.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best time of each pass over `repeats` rounds. The passes take turns within a round, so a
// slow spell of the machine falls on all of them alike rather than on whichever ran then.
std::vector<double> best_seconds(int repeats, const std::vector<std::function<void()>>& passes) {
  std::vector<double> best(passes.size(), 1e300);
  for (int i = 0; i < repeats; ++i) {
    for (std::size_t k = 0; k < passes.size(); ++k) {
      const double start = thread_seconds();
      passes[k]();
      best[k] = std::min(best[k], thread_seconds() - start);
    }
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
  std::map<std::string, std::vector<std::size_t>> groups;  // first folder below FOLDER → pages
  std::size_t bytes = 0;
  const std::filesystem::path root = argv[1];
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::follow_directory_symlink)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    pages.push_back(content.str());
    bytes += pages.back().size();
    const std::filesystem::path relative = entry.path().lexically_relative(root);
    const auto first = relative.begin();
    groups[std::next(first) == relative.end() ? std::string(".") : first->string()].push_back(pages.size() - 1);
  }
  if (pages.empty()) {
    std::fprintf(stderr, "no .html files below %s\n", argv[1]);
    return 1;
  }
  const std::string base = "https://docs.test/library/page.html";

  std::size_t nodes = 0;
  auto parse_pass = [&](const std::vector<std::size_t>& which, const GumboOptions& options) {
    for (std::size_t i : which) {
      const std::string& page = pages[i];
      GumboOutput* output = gumbo_parse_with_options(&options, page.data(), page.size());
      nodes += output->root->v.element.children.length;
      gumbo_destroy_output(&options, output);
    }
  };
  // The same parse without recording parse errors, as extraction runs it (extraction also keeps
  // gumbo's tree in an arena instead of malloc).
  GumboOptions quiet = kGumboDefaultOptions;
  quiet.max_errors = 0;
  std::size_t links = 0;
  auto extract_pass = [&](const std::vector<std::size_t>& which) {
    for (std::size_t i : which) links += murelin::db::extract_page(pages[i], base).links.size();
  };
  auto time_of = [&](const std::vector<std::size_t>& which) {
    return best_seconds(repeats, {[&] { parse_pass(which, kGumboDefaultOptions); },
                                  [&] { parse_pass(which, quiet); }, [&] { extract_pass(which); }});
  };
  if (groups.size() > 1) {
    for (const auto& [name, which] : groups) {
      std::size_t group_bytes = 0;
      for (std::size_t i : which) group_bytes += pages[i].size();
      const std::vector<double> times = time_of(which);
      std::printf("%-20s %5zu pages %5.1f MB: extraction / gumbo alone time %.2f (without error records %.2f)\n",
                  name.c_str(), which.size(), static_cast<double>(group_bytes) / 1e6, times[2] / times[0],
                  times[2] / times[1]);
    }
    nodes = 0;
    links = 0;
  }
  std::vector<std::size_t> all(pages.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<double> times = time_of(all);
  const double parse = times[0], parse_quiet = times[1], extract = times[2];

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
