// The version lookup.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "base/text.h"

namespace murelin::app {

namespace {

bool version_from_git(std::string* version) {
  FILE* pipe = popen("git describe --tags --abbrev=0 2>/dev/null", "r");
  if (!pipe) return false;
  std::string output;
  std::array<char, 256> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  int status = pclose(pipe);
  // Covers a missing git, a directory outside any repository and a repository without tags;
  // *version is then left as it was.
  if (status != 0) return false;
  output = std::string(trim(output));
  // "v1.4.0" becomes "1.4.0"; a tag without the letter stays whole.
  if (!output.empty() && output.front() == 'v') output.erase(0, 1);
  *version = output;
  return true;
}

// The directory that holds the running executable.
std::filesystem::path program_dir() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // An empty path makes the later lookup of "VERSION" relative to the current directory.
  if (error) return {};
  return exe.parent_path();
}

}  // namespace

std::string get_version() { return get_version(program_dir()); }

std::string get_version(const std::filesystem::path& directory) {
  std::string version;
  // A tag wins over the file, which is opened only when git gives no answer.
  if (version_from_git(&version)) return version;
  std::ifstream file(directory / "VERSION");
  if (file) {
    std::stringstream content;
    content << file.rdbuf();
    return std::string(trim(content.str()));
  }
  return "0.0.0";
}

}  // namespace murelin::app
