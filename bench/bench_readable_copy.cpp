// What keeping a readable copy costs a save: saving a corpus of real HTML with the copy against
// saving it without, and the bytes a copy takes in the database.
//
//   bench_readable_copy FOLDER [REPEATS]
//
// Reads every .html file below FOLDER, following symbolic links (bench/fetch_corpus.sh installs
// the mixed Debian-documentation corpus and prints its folder). A save is what follows the fetch
// of a page: extraction (extract_page) and the writes of write_fetched_page (page, full-text
// entry, links and, with the copy, the compressed copy), one transaction per page, on a database
// of its own for each variant. Times are in processor time of the benchmark's thread (SQLite
// runs on it too), summed over the corpus, the best of REPEATS (default 3) rounds. Prints both
// times, their ratio (target: at most 1.15), the same ratio for extraction alone, and the bytes
// per page of the copies, before and after compression.
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "library/index.h"
#include "store/db.h"
#include "store/extract.h"
#include "store/sqlite.h"

namespace {

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A database made by init_db in a folder of its own, opened as the pool opens its connections.
std::unique_ptr<murelin::db::Connection> fresh_database(const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  murelin::db::init_db();
  auto db = std::make_unique<murelin::db::Connection>(murelin::database_path().string());
  db->exec("PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000");
  return db;
}

}  // namespace

int main(int argc, char** argv) {
  namespace db = murelin::db;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [REPEATS]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<std::string> pages, urls;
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
    urls.push_back("https://docs.test/" + entry.path().lexically_relative(root).generic_string());
  }
  if (pages.empty()) {
    std::fprintf(stderr, "no .html files below %s\n", argv[1]);
    return 1;
  }

  char folder_template[] = "/tmp/murelin-bench-copy.XXXXXX";
  const char* folder = mkdtemp(folder_template);
  if (!folder) return 1;
  const std::filesystem::path work = folder;
  auto without_db = fresh_database(work / "without");
  auto with_db = fresh_database(work / "with");

  // One round saves every page both ways, page by page, so that a slow spell of the shared
  // machine falls on both alike; which way goes first alternates, so neither always finds the
  // page's markup warm in the cache.
  std::size_t copy_bytes = 0;
  auto save = [&](db::Connection& database, std::size_t i, db::ReadableCopy copy) {
    const double start = thread_seconds();
    const db::PageContent page = db::extract_page(pages[i], urls[i], copy);
    db::Transaction transaction(database, /*immediate=*/true);
    db::write_fetched_page(database, urls[i], page, "");
    transaction.commit();
    if (copy == db::ReadableCopy::Make) copy_bytes += page.readable.size();
    return thread_seconds() - start;
  };
  auto extract = [&](std::size_t i, db::ReadableCopy copy) {
    const double start = thread_seconds();
    db::extract_page(pages[i], urls[i], copy);
    return thread_seconds() - start;
  };
  double best_without = 1e300, best_with = 1e300, best_extract_without = 1e300, best_extract_with = 1e300;
  for (int round = 0; round < repeats; ++round) {
    double without = 0, with = 0, extract_without = 0, extract_with = 0;
    copy_bytes = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if ((i + round) % 2 == 0) {
        without += save(*without_db, i, db::ReadableCopy::Skip);
        with += save(*with_db, i, db::ReadableCopy::Make);
        extract_without += extract(i, db::ReadableCopy::Skip);
        extract_with += extract(i, db::ReadableCopy::Make);
      } else {
        with += save(*with_db, i, db::ReadableCopy::Make);
        without += save(*without_db, i, db::ReadableCopy::Skip);
        extract_with += extract(i, db::ReadableCopy::Make);
        extract_without += extract(i, db::ReadableCopy::Skip);
      }
    }
    best_without = std::min(best_without, without);
    best_with = std::min(best_with, with);
    best_extract_without = std::min(best_extract_without, extract_without);
    best_extract_with = std::min(best_extract_with, extract_with);
  }
  const std::vector<double> times = {best_without, best_with, best_extract_without, best_extract_with};

  const std::int64_t copies = with_db->query_int("SELECT count(*) FROM readable_copies").value_or(0);
  const std::int64_t stored = with_db->query_int("SELECT coalesce(sum(length(html)), 0) FROM readable_copies").value_or(0);
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::printf("corpus: %zu pages, %.1f MB\n", pages.size(), megabytes);
  std::printf("save without copy: %.3f s (%.1f MB/s)\n", times[0], megabytes / times[0]);
  std::printf("save with copy:    %.3f s (%.1f MB/s)\n", times[1], megabytes / times[1]);
  std::printf("save with / without copy time: %.3f (target <= 1.15)\n", times[1] / times[0]);
  std::printf("extraction alone, with / without copy time: %.3f\n", times[3] / times[2]);
  std::printf("copies: %lld of %zu pages; per page: %.0f bytes of page, %.0f bytes of copy, %.0f bytes stored "
              "(compressed, %.1f%% of the copy)\n",
              static_cast<long long>(copies), pages.size(), static_cast<double>(bytes) / pages.size(),
              static_cast<double>(copy_bytes) / pages.size(), static_cast<double>(stored) / pages.size(),
              copy_bytes ? 100.0 * static_cast<double>(stored) / static_cast<double>(copy_bytes) : 0.0);
  without_db.reset();
  with_db.reset();
  std::filesystem::remove_all(work);
  return 0;
}
