// Where the system keeps its files: one rule for every caller, so the database, the identity,
// the models and the Reticulum configuration always land under the same home directory.
//
// The home directory is $HOME when it is set and not empty; otherwise the home directory of the
// process's user in the password database (getpwuid_r); when that is missing or empty too, the
// functions throw std::runtime_error naming HOME, rather than guessing a folder (an earlier
// fallback to "." or "/" split the files between folders). Everything is read again on every
// call, so a test that points HOME elsewhere sees the new place at once. Thread-safe as far as
// the environment is not written concurrently.
#pragma once

#include <filesystem>
#include <optional>

namespace murelin {

// Names inside the home directory and the data directory.
inline constexpr const char* DATA_DIR_NAME = ".murelin";
inline constexpr const char* DATABASE_FILE = "index.db";
inline constexpr const char* IDENTITY_FILE = "murelin_identity";
inline constexpr const char* MODELS_DIR_NAME = "models";
inline constexpr const char* RETICULUM_DIR_NAME = ".reticulum";

// The home directory by the rule above, from the two candidates: environment_home is $HOME's
// value (nullptr when unset), account_home the password database's entry (nullptr when there is
// none). Throws std::runtime_error naming HOME when neither is a non-empty text.
std::filesystem::path choose_home_dir(const char* environment_home, const char* account_home);

// The home directory of the running process (choose_home_dir of $HOME and the password
// database). Throws std::runtime_error as choose_home_dir does.
std::filesystem::path home_dir();

// "~/.murelin": the data directory.
std::filesystem::path data_dir();
// "~/.murelin/index.db": the SQLite database.
std::filesystem::path database_path();
// "~/.murelin/murelin_identity": the mesh node's private identity.
std::filesystem::path identity_path();
// "~/.murelin/models": the model files, one directory per model.
std::filesystem::path models_dir();

// $RNS_CONFIG_DIR when it is set and not empty, else nullopt (an empty value counts as unset).
std::optional<std::filesystem::path> reticulum_config_dir_from_environment();
// "~/.reticulum": the Reticulum configuration directory when RNS_CONFIG_DIR does not name one.
std::filesystem::path default_reticulum_config_dir();
// reticulum_config_dir_from_environment(), else default_reticulum_config_dir().
std::filesystem::path reticulum_config_dir();

}  // namespace murelin
