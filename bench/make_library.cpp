// Writes the synthetic library of library_generator.h into a home directory of its own, for
// benchmarks that need a large library: generating 100 000 pages takes minutes, so it is made
// once and reused (bench_search_page --library=<home>).
//
//   make_library <home> [--pages N] [--words-per-page W] [--links-per-page L] [--seed S]
//
// The database is <home>/.murelin/index.db. Refuses a home whose database already holds pages.
// Semantic search is set off (the library has no embeddings).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/data_dirs.h"
#include "library_generator.h"
#include "store/db.h"

using namespace murelin;

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::invalid_argument("usage: make_library <home> [--pages N] [--words-per-page W] "
                                              "[--links-per-page L] [--seed S]");
    bench::LibraryShape shape;
    for (int i = 2; i < argc; ++i) {
      const std::string flag = argv[i];
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + flag);
      const long value = std::stol(argv[++i]);
      if (value <= 0) throw std::invalid_argument("bad value for " + flag);
      if (flag == "--pages") shape.pages = static_cast<int>(value);
      else if (flag == "--words-per-page") shape.words_per_page = static_cast<int>(value);
      else if (flag == "--links-per-page") shape.links_per_page = static_cast<int>(value);
      else if (flag == "--seed") shape.seed = static_cast<std::uint64_t>(value);
      else throw std::invalid_argument("unknown option: " + flag);
    }
    std::filesystem::create_directories(argv[1]);
    ::setenv("HOME", argv[1], 1);
    db::init_db();
    db::set_setting("semantic_search", "0");
    db::set_setting("use_reranker", "0");
    auto db = db::get_db();
    if (db->query_int("SELECT count(*) FROM pages").value_or(0) > 0) {
      throw std::runtime_error("the database already holds pages");
    }
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    bench::generate_library(*db, shape, [&](int done) {
      if (done % 10000 == 0 || done == shape.pages) std::fprintf(stderr, "  %d pages, %.0f s\n", done, seconds());
    });
    db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "%d pages, %d links in %.0f s; %s is %.0f MB\n", shape.pages,
                 shape.pages * shape.links_per_page, seconds(), database_path().c_str(),
                 static_cast<double>(std::filesystem::file_size(database_path())) / 1e6);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_library: %s\n", error.what());
    return 1;
  }
}
