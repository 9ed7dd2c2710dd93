/*
 * Hands out a file's bytes front to back through one descriptor, whose own offset is the only
 * record of how far read() and next_piece() have got.
 */
#include "web/body_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace murelin {

BodyFile::BodyFile(const std::filesystem::path& path, bool remove_name) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    throw std::filesystem::filesystem_error("Cannot open the reply's file", path,
                                            std::error_code(errno, std::generic_category()));
  }
  struct stat status {};
  if (::fstat(fd_, &status) == 0) size_ = static_cast<std::uint64_t>(status.st_size);
  if (remove_name) {
    // The error-code overload keeps a failed removal from throwing: an exception leaving the
    // constructor would skip the destructor and leak fd_.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

BodyFile::~BodyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t BodyFile::read(char* buffer, std::size_t capacity) {
  while (true) {
    const ssize_t n = ::read(fd_, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Cannot read the reply's file");
  }
}

std::string_view BodyFile::next_piece() {
  // Later calls keep the buffer and overwrite it, which ends the previous view.
  piece_.resize(BODY_FILE_PIECE_BYTES);
  std::size_t n = 0;
  try {
    n = read(piece_.data(), piece_.size());
  } catch (const std::system_error&) {
    n = 0;
  }
  return std::string_view(piece_.data(), n);
}

}  // namespace murelin
