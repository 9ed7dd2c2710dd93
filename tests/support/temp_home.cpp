/*
 * Swaps the process-wide HOME for a new directory and undoes it in the destructor, so nested
 * TempHome objects must be destroyed in reverse order of creation.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "store/db.h"

namespace murelin::testing {

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "murelin-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

TempHome::TempHome(bool init_database) : path_(make_temp_dir()) {
  const char* old = std::getenv("HOME");
  had_home_ = old != nullptr;
  if (old) old_home_ = old;
  setenv("HOME", path_.c_str(), 1);
  db::clear_pool();
  if (init_database) db::init_db();
}

TempHome::~TempHome() {
  db::clear_pool();
  if (had_home_) {
    setenv("HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace murelin::testing
