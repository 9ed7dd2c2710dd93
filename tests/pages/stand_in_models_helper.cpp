/*
 * Runs a Python script to generate test models and copies them into the directories the embeddings
 * code reads. Loaded sessions and the index are dropped before the copy, so old state does not
 * outlive the files it came from. The generated directory is shared by every later install in the
 * process.
 */
#include "pages/stand_in_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "semantic/model.h"
#include "semantic/ranking.h"
#include "semantic/testing.h"
#include "support/temp_home.h"

namespace murelin::testing {

namespace fs = std::filesystem;

namespace {

// The generated models' directory, or "" when they could not be made.
const std::string& models_dir() {
  // The static runs the script on the first call only; a failure is kept as well and not tried
  // again.
  static const std::string dir = [] {
    std::string out = make_temp_dir();
    const std::string command =
        "/usr/bin/python3 " MURELIN_SOURCE_DIR "/tests/semantic/fixtures/make_models.py " + out + " >/dev/null";
    return std::system(command.c_str()) == 0 ? out : std::string();
  }();
  return dir;
}

void copy_dir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

void forget_semantic_state() {
  embeddings::_reset_session_for_testing();
  embeddings::_reset_reranker_for_testing();
  embeddings::_clear_index_for_testing();
}

void install_stand_in_models(bool with_reranker) {
  forget_semantic_state();
  // On failure this returns from the function, so nothing is copied.
  ASSERT_FALSE(models_dir().empty()) << "cannot generate the stand-in models (needs python3-onnx and python3-numpy)";
  copy_dir(fs::path(models_dir()) / "embedder", embeddings::model_dir());
  if (with_reranker) copy_dir(fs::path(models_dir()) / "cross-encoder", embeddings::reranker_dir());
}

}  // namespace murelin::testing
