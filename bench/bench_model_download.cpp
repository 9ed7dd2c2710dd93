// The first start of a new user whose model host is slow: the embedding model downloads at
// 50 KB/s (the stand-in model of the tests, served by a local model host) while pages are
// saved through the manual-add handler, the one the HTTP thread runs for POST /add/manual.
// Reports how long each save took during the download (the target is under 1 s) and how long
// after the download's end every page saved during it had its chunks (the target is under
// 30 s).
//
//   bench_model_download [bytes per second (51200)]
//
// Runs in a temporary HOME with the program's own background threads (preload and background
// embedder). Needs Debian's python3-onnx for the stand-in model.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/preload.h"
#include "library/background_embedder.h"
#include "pages/handlers.h"
#include "semantic/embeddings.h"
#include "semantic/index_saver.h"
#include "store/db.h"
#include "support/model_host.h"
#include "support/temp_home.h"

using namespace murelin;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::int64_t count(const std::string& sql) { return db::get_db()->query_int(sql).value_or(-1); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t rate = argc > 1 ? std::stoul(argv[1]) : 51200;
  murelin::testing::TempHome home;
  const std::string models = home.path() + "/fixture-models";
  const std::string command =
      "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + models + " >/dev/null";
  if (std::system(command.c_str()) != 0) {
    std::printf("stand-in model not available (needs python3-onnx): skipped\n");
    return 0;
  }
  std::uintmax_t bytes = 0;
  for (const auto& file : fs::directory_iterator(models + "/embedder")) bytes += fs::file_size(file.path());
  murelin::testing::ModelHost::Options options;
  options.files = models + "/embedder";
  options.bytes_per_second = rate;
  murelin::testing::ModelHost host(options);
  setenv("HF_ENDPOINT", host.url().c_str(), 1);
  std::printf("model download of %.0f KB at %.0f KB/s, pages saved every 0.5 s meanwhile (no semantic_search "
              "setting stored, as for a new user)\n",
              static_cast<double>(bytes) / 1024, static_cast<double>(rate) / 1024);

  embeddings::database_id();  // made by the start-up before its threads, as murelin does
  const auto started = Clock::now();
  std::thread preload(app::_preload_embeddings);
  db::BackgroundEmbedder embedder;

  // The download's end: every file in place and no transfer running, seen within 10 ms.
  std::atomic<bool> ended{false};
  Clock::time_point downloaded;
  std::thread watcher([&] {
    while (!(embeddings::model_files_present() && !embeddings::model_download_status().running)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    downloaded = Clock::now();
    ended = true;
  });

  std::vector<double> saves;
  int saved = 0;
  while (!ended) {
    const auto t = Clock::now();
    FormFields form;
    form.append("url", "https://saved.example/" + std::to_string(++saved));
    form.append("manual_title", "Saved during the download " + std::to_string(saved));
    form.append("manual_description", "Cats and kittens are lovely pets; this page was saved while the model downloaded.");
    handlers::handle_add_manual_submit(form);
    saves.push_back(seconds_since(t));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  watcher.join();
  std::printf("  download ended %.1f s after start\n", std::chrono::duration<double>(downloaded - started).count());
  std::sort(saves.begin(), saves.end());
  std::printf("  %zu saves during the download: median %.3f s, slowest %.3f s\n", saves.size(),
              saves[saves.size() / 2], saves.back());
  while (count("SELECT COUNT(DISTINCT page_id) FROM chunks") < saved && seconds_since(downloaded) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("  every page saved during it had chunks %.2f s after the download's end (%lld of %d)\n",
              seconds_since(downloaded), static_cast<long long>(count("SELECT COUNT(DISTINCT page_id) FROM chunks")),
              saved);
  preload.join();
  return 0;
}
