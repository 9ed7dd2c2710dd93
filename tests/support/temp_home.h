// Test fixture support: a fresh HOME (and with it a fresh data directory and database) for
// each test, restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace murelin::testing {

// Creates a new temporary directory and returns its path.
std::string make_temp_dir();

// Points HOME at a new temporary directory for its lifetime and empties the connection pool,
// so no connection to another test's database is reused. Optionally runs init_db.
class TempHome {
 public:
  explicit TempHome(bool init_database = true);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_home_;
  bool had_home_;
};

// A gtest fixture with a TempHome whose database is initialised.
class DatabaseTest : public ::testing::Test {
 protected:
  TempHome home_;
};

}  // namespace murelin::testing
