#include "base/data_dirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace murelin {
namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataDirsTest, HomeIsTheEnvironmentElseTheAccountElseAnError) {
  struct Case {
    const char* environment_home;
    const char* account_home;
    const char* expected;  // nullptr: throws
  } cases[] = {
      {"/home/e", "/home/a", "/home/e"},
      {"", "/home/a", "/home/a"},  // empty counts as unset
      {nullptr, "/home/a", "/home/a"},
      {nullptr, "", nullptr},
      {"", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.environment_home ? c.environment_home : "(unset)") + " / " +
                              (c.account_home ? c.account_home : "(none)");
    if (c.expected) {
      EXPECT_EQ(choose_home_dir(c.environment_home, c.account_home), fs::path(c.expected)) << label;
      continue;
    }
    try {
      choose_home_dir(c.environment_home, c.account_home);
      ADD_FAILURE() << "no error for " << label;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("HOME"), std::string::npos) << error.what();
    }
  }
}

TEST(DataDirsTest, EveryFileSitsUnderTheSameHome) {
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv rns("RNS_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(home_dir(), fs::path("/home/someone"));
  EXPECT_EQ(data_dir(), fs::path("/home/someone/.murelin"));
  EXPECT_EQ(database_path(), fs::path("/home/someone/.murelin/index.db"));
  EXPECT_EQ(identity_path(), fs::path("/home/someone/.murelin/murelin_identity"));
  EXPECT_EQ(models_dir(), fs::path("/home/someone/.murelin/models"));
  EXPECT_EQ(reticulum_config_dir(), fs::path("/home/someone/.reticulum"));
  EXPECT_EQ(reticulum_config_dir_from_environment(), std::nullopt);
}

TEST(DataDirsTest, RnsConfigDirWinsUnlessEmpty) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv rns("RNS_CONFIG_DIR", "/srv/rns-elsewhere");
    EXPECT_EQ(reticulum_config_dir(), fs::path("/srv/rns-elsewhere"));
    EXPECT_EQ(default_reticulum_config_dir(), fs::path("/home/someone/.reticulum"));
  }
  ScopedEnv empty("RNS_CONFIG_DIR", "");
  EXPECT_EQ(reticulum_config_dir_from_environment(), std::nullopt);
  EXPECT_EQ(reticulum_config_dir(), fs::path("/home/someone/.reticulum"));
}

TEST(DataDirsTest, WithoutHomeTheAccountsHomeDirectoryIsUsedEverywhere) {
  const passwd* account = ::getpwuid(::getuid());
  if (!account || !account->pw_dir || !*account->pw_dir) GTEST_SKIP() << "this user has no password entry";
  const fs::path expected = account->pw_dir;
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv home("HOME", value);
    ScopedEnv rns("RNS_CONFIG_DIR", std::nullopt);
    EXPECT_EQ(home_dir(), expected);
    EXPECT_EQ(database_path(), expected / ".murelin" / "index.db");
    EXPECT_EQ(identity_path(), expected / ".murelin" / "murelin_identity");
    EXPECT_EQ(reticulum_config_dir(), expected / ".reticulum");
  }
}

}  // namespace
}  // namespace murelin
