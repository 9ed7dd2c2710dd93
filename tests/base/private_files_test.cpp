#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_home.h"

namespace murelin {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

void write(const fs::path& path, const std::string& text, unsigned mode) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, fs::perms(mode), fs::perm_options::replace);
}

constexpr const char* CERTIFICATE = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr const char* KEY = "-----BEGIN PRIVATE KEY-----\nMIGH\n-----END PRIVATE KEY-----\n";

// An install from before: folders and files readable by everyone, a public certificate, a
// certificate with its key in one file, and a link to a file outside. Afterwards every folder is
// 0700 and every file 0600, except the certificate (at most 0644); the link and what it points
// at are left alone; one line says what changed; a second run changes nothing.
TEST(PrivateFilesTest, TightensEveryFolderAndFileButPublicCertificates) {
  const fs::path root = fs::path(testing::make_temp_dir()) / ".murelin";
  const fs::path outside = fs::path(testing::make_temp_dir()) / "shared.txt";
  fs::create_directories(root / "models" / "snowflake");
  fs::create_directories(root / "tls");
  fs::permissions(root, fs::perms(0755), fs::perm_options::replace);
  fs::permissions(root / "models", fs::perms(0775), fs::perm_options::replace);
  fs::permissions(root / "models" / "snowflake", fs::perms(0755), fs::perm_options::replace);
  fs::permissions(root / "tls", fs::perms(0700), fs::perm_options::replace);
  write(root / "index.db", "db", 0644);
  write(root / "index.db-wal", "wal", 0666);
  write(root / "index.db-shm", "shm", 0600);
  write(root / "models" / "snowflake" / "model.onnx", "onnx", 0644);
  write(root / "tls" / "cert.pem", CERTIFICATE, 0644);
  write(root / "tls" / "ca.crt", CERTIFICATE, 0666);
  write(root / "tls" / "key.pem", KEY, 0644);
  write(root / "tls" / "bundle.pem", std::string(CERTIFICATE) + KEY, 0644);
  write(root / "tls" / "ca-key.pem", KEY, 0640);
  write(outside, "not ours", 0644);
  fs::create_symlink(outside, root / "link");

  const TightenedModes changed = tighten_private_tree(root);
  EXPECT_EQ(changed.folders, 3);
  EXPECT_EQ(changed.files, 7);
  for (const fs::path& folder : {root, root / "models", root / "models" / "snowflake", root / "tls"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const char* file : {"index.db", "index.db-wal", "index.db-shm", "models/snowflake/model.onnx", "tls/key.pem",
                           "tls/bundle.pem", "tls/ca-key.pem"}) {
    EXPECT_EQ(mode_of(root / file), 0600u) << file;
  }
  EXPECT_EQ(mode_of(root / "tls" / "cert.pem"), 0644u);
  EXPECT_EQ(mode_of(root / "tls" / "ca.crt"), 0644u);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(tightened_line(root, changed),
            "Tightened permissions under " + root.string() +
                " to this account alone: 3 folders set to 0700, 7 files set to 0600.");

  EXPECT_EQ(tighten_private_tree(root), TightenedModes{});
  EXPECT_EQ(tightened_line(root, TightenedModes{}), "");
  EXPECT_EQ(tighten_private_tree(root / "missing"), TightenedModes{});
  fs::remove_all(root.parent_path());
  fs::remove_all(outside.parent_path());
}

TEST(PrivateFilesTest, OnlyPemCertificatesArePublic) {
  const fs::path dir = testing::make_temp_dir();
  struct {
    const char* name;
    std::string text;
    bool is_public;
  } cases[] = {
      {"cert.pem", CERTIFICATE, true},
      {"chain.pem", std::string(CERTIFICATE) + CERTIFICATE, true},
      {"key.pem", KEY, false},
      {"both.pem", std::string(CERTIFICATE) + KEY, false},
      {"ec.pem", std::string(CERTIFICATE) + "-----BEGIN EC PARAMETERS-----\nBggq\n-----END EC PARAMETERS-----\n", false},
      {"empty.crt", "", false},
      {"index.db", "SQLite format 3", false},
  };
  for (const auto& c : cases) {
    write(dir / c.name, c.text, 0644);
    EXPECT_EQ(is_public_certificate_file(dir / c.name), c.is_public) << c.name;
  }
  EXPECT_FALSE(is_public_certificate_file(dir / "missing.pem"));
  fs::remove_all(dir);
}

// Files made after keep_new_files_private are the owner's alone, whatever the umask was.
TEST(PrivateFilesTest, NewFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(022);
  keep_new_files_private();
  const fs::path dir = testing::make_temp_dir();
  std::ofstream(dir / "new.txt") << "x";
  fs::create_directory(dir / "sub");
  EXPECT_EQ(mode_of(dir / "new.txt"), 0600u);
  EXPECT_EQ(mode_of(dir / "sub"), 0700u);
  ::umask(old);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murelin
