#include "base/private_files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>

namespace murelin {

namespace fs = std::filesystem;

namespace {

constexpr fs::perms PRIVATE_FOLDER = fs::perms::owner_all;
constexpr fs::perms PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;
// The most a public certificate may allow: everyone reads, only the owner writes.
constexpr fs::perms PUBLIC_FILE_LIMIT = PRIVATE_FILE | fs::perms::group_read | fs::perms::others_read;
// A certificate chain is a few kilobytes; anything far larger is not one.
constexpr std::streamsize MAX_CERTIFICATE_BYTES = 1 << 20;
constexpr std::string_view CERTIFICATE_BEGIN = "-----BEGIN CERTIFICATE-----";

// Sets mode when it differs from the current one; true when it changed.
bool set_mode(const fs::path& path, fs::perms current, fs::perms wanted) {
  if ((current & fs::perms::mask) == wanted) return false;
  std::error_code failed;
  fs::permissions(path, wanted, fs::perm_options::replace | fs::perm_options::nofollow, failed);
  return !failed;
}

}  // namespace

void keep_new_files_private() { ::umask(077); }

bool is_public_certificate_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text(MAX_CERTIFICATE_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > static_cast<std::size_t>(MAX_CERTIFICATE_BYTES)) return false;
  // Every PEM block must be a certificate: a key's block ("PRIVATE KEY", "EC PARAMETERS" beside
  // an EC key, and the rest) makes the file private.
  std::size_t blocks = 0;
  for (std::size_t at = text.find("-----BEGIN "); at != std::string::npos; at = text.find("-----BEGIN ", at + 1)) {
    if (std::string_view(text).substr(at, CERTIFICATE_BEGIN.size()) != CERTIFICATE_BEGIN) return false;
    ++blocks;
  }
  return blocks > 0;
}

TightenedModes tighten_private_tree(const fs::path& root) {
  TightenedModes changed;
  std::error_code failed;
  const fs::file_status root_status = fs::symlink_status(root, failed);
  if (failed || !fs::is_directory(root_status)) return changed;
  if (set_mode(root, root_status.permissions(), PRIVATE_FOLDER)) ++changed.folders;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, failed);
  for (; !failed && it != fs::recursive_directory_iterator(); it.increment(failed)) {
    const fs::path& path = it->path();
    std::error_code unreadable;
    const fs::file_status status = fs::symlink_status(path, unreadable);
    if (unreadable) continue;
    const fs::perms current = status.permissions() & fs::perms::mask;
    if (fs::is_directory(status)) {
      if (set_mode(path, current, PRIVATE_FOLDER)) ++changed.folders;
    } else if (fs::is_regular_file(status)) {
      const fs::perms wanted = is_public_certificate_file(path) ? current & PUBLIC_FILE_LIMIT : PRIVATE_FILE;
      if (set_mode(path, current, wanted)) ++changed.files;
    }
  }
  return changed;
}

std::string tightened_line(const fs::path& root, const TightenedModes& changed) {
  if (changed == TightenedModes{}) return "";
  std::string line = "Tightened permissions under " + root.string() + " to this account alone:";
  if (changed.folders > 0) {
    line += " " + std::to_string(changed.folders) + (changed.folders == 1 ? " folder" : " folders") + " set to 0700";
  }
  if (changed.files > 0) {
    line += std::string(changed.folders > 0 ? "," : "") + " " + std::to_string(changed.files) +
            (changed.files == 1 ? " file" : " files") + " set to 0600";
  }
  return line + ".";
}

}  // namespace murelin
