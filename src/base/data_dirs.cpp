/*
 * Works out where the process keeps its data, building each path anew on every call from the home
 * directory or an environment variable. A non-empty HOME decides the home directory, and the
 * password database is asked only without one. The data paths lie below data_dir, while the
 * Reticulum directory has its own override. Nothing here creates a directory or checks that it
 * exists.
 */
#include "base/data_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace murelin {

namespace {

// The password database's home directory of the process's user, or "" when there is none.
std::string account_home_dir() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no suggestion; 16384 bytes are then the first size.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles, for example from 16384 to 32768,
  // and the lookup is repeated.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // pw_dir points into the local buffer, so the text is copied before that is freed.
  return found && found->pw_dir ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::filesystem::path choose_home_dir(const char* environment_home, const char* account_home) {
  if (environment_home && *environment_home) return environment_home;
  if (account_home && *account_home) return account_home;
  throw std::runtime_error(
      "HOME is not set and the password database names no home directory for this user: set HOME");
}

std::filesystem::path home_dir() {
  const char* environment_home = std::getenv("HOME");
  if (environment_home && *environment_home) return environment_home;
  const std::string account_home = account_home_dir();
  return choose_home_dir(environment_home, account_home.c_str());
}

std::filesystem::path data_dir() { return home_dir() / DATA_DIR_NAME; }

std::filesystem::path database_path() { return data_dir() / DATABASE_FILE; }

std::filesystem::path identity_path() { return data_dir() / IDENTITY_FILE; }

std::filesystem::path models_dir() { return data_dir() / MODELS_DIR_NAME; }

std::optional<std::filesystem::path> reticulum_config_dir_from_environment() {
  const char* value = std::getenv("RNS_CONFIG_DIR");
  if (value && *value) return std::filesystem::path(value);
  return std::nullopt;
}

std::filesystem::path default_reticulum_config_dir() { return home_dir() / RETICULUM_DIR_NAME; }

std::filesystem::path reticulum_config_dir() {
  return reticulum_config_dir_from_environment().value_or(default_reticulum_config_dir());
}

}  // namespace murelin
