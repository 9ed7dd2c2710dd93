// The files Murelin leaves are its user's alone: run under umask 022 (everything readable by
// every account unless the program sees to it), every folder under ~/.murelin is 0700 and every
// file 0600, except a public certificate; an older install is tightened at start with one line;
// a backup written from the command line is 0600.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/murelin_process.h"
#include "support/temp_home.h"

namespace murelin::app {
namespace {

using murelin::testing::make_temp_dir;
using murelin::testing::MurelinProcess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Sets the umask for its lifetime; child processes inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

int run_to_exit(const std::string& home, std::vector<std::string> args) {
  MurelinProcess::Options options;
  options.home = home;
  options.args = std::move(args);
  options.wait_until_running = false;
  MurelinProcess run(options);
  return run.wait_exit(30s);
}

// Every folder and file under root, with the modes that are not private; public certificates
// (named here) may be 0644.
void expect_private_tree(const fs::path& root, const std::set<std::string>& certificates = {}) {
  EXPECT_EQ(mode_of(root), 0700u) << root;
  int files = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      EXPECT_EQ(mode_of(entry.path()), 0700u) << name;
    } else if (certificates.count(name)) {
      EXPECT_EQ(mode_of(entry.path()) & ~0644u, 0u) << name;
    } else {
      EXPECT_EQ(mode_of(entry.path()), 0600u) << name;
      ++files;
    }
  }
  EXPECT_GT(files, 0);
}

TEST(FilePermissions, ANewInstallIsPrivateUnderAPermissiveUmask) {
  const ScopedUmask permissive(022);
  const std::string home = make_temp_dir();
  ASSERT_EQ(run_to_exit(home, {"--new-token", "laptop"}), 0);
  expect_private_tree(fs::path(home) / ".murelin");
  // A second live token of the same name is refused.
  EXPECT_EQ(run_to_exit(home, {"--new-token", "laptop"}), 2);
  fs::remove_all(home);
}

TEST(FilePermissions, AnOlderInstallIsTightenedAtStartWithOneLine) {
  const ScopedUmask permissive(022);
  const std::string home = make_temp_dir();
  MurelinProcess::prepare_home(home);  // made by this process, under umask 022
  const fs::path data = fs::path(home) / ".murelin";
  fs::create_directories(data / "models" / "cross-encoder");
  fs::create_directories(data / "tls");
  std::ofstream(data / "models" / "cross-encoder" / "tokenizer.json") << "{}";
  std::ofstream(data / "tls" / "cert.pem") << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(data / "tls" / "key.pem") << "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";
  ASSERT_EQ(mode_of(data / "index.db"), 0644u);
  {
    MurelinProcess::Options options;
    options.home = home;
    MurelinProcess murelin(options);
    int lines = 0;
    for (const std::string& line : murelin.lines()) {
      if (line.rfind("Tightened permissions under " + data.string() + " to this account alone: ", 0) == 0) ++lines;
    }
    EXPECT_EQ(lines, 1);
    // What the running program made meanwhile (its identity, the database's log files).
    EXPECT_TRUE(fs::exists(data / "index.db-wal"));
    expect_private_tree(data, {"tls/cert.pem"});
  }
  // Left as the kill left them: still private; a start with nothing to tighten says nothing.
  expect_private_tree(data, {"tls/cert.pem"});
  {
    MurelinProcess::Options options;
    options.home = home;
    MurelinProcess murelin(options);
    for (const std::string& line : murelin.lines()) EXPECT_EQ(line.find("Tightened permissions"), std::string::npos);
  }
  fs::remove_all(home);
}

TEST(FilePermissions, ABackupFromTheCommandLineIsPrivate) {
  const ScopedUmask permissive(022);
  const std::string home = make_temp_dir();
  MurelinProcess::prepare_home(home);
  const std::string file = make_temp_dir() + "/copy.db";
  ASSERT_EQ(run_to_exit(home, {"--backup", file}), 0);
  EXPECT_EQ(mode_of(file), 0600u);
  fs::remove_all(home);
  fs::remove_all(fs::path(file).parent_path());
}

}  // namespace
}  // namespace murelin::app
