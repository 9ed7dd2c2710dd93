// A reply body sent from a file in pieces instead of from memory: a download as large as the
// whole database (the backup) would otherwise be held in the process at once.
//
// The file is opened when the BodyFile is made and, when asked, its name is removed at once:
// the bytes stay readable through the open descriptor until the BodyFile goes, and nothing is
// left behind however the sending ends (a closed browser, a stopped process). One reader at a
// time (the gateway's server thread); not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace murelin {

// The size of the pieces a server sends a body file in.
inline constexpr std::size_t BODY_FILE_PIECE_BYTES = 64 * 1024;

class BodyFile {
 public:
  // Opens path for reading, and removes its name when remove_name is set. Throws
  // std::filesystem::filesystem_error when it cannot be opened.
  BodyFile(const std::filesystem::path& path, bool remove_name);
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  // The file's size in bytes when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads the next bytes, up to capacity, into buffer; 0 at the end. Throws
  // std::system_error when reading fails.
  std::size_t read(char* buffer, std::size_t capacity);
  // The next piece of at most BODY_FILE_PIECE_BYTES, for a server sending the file; empty at
  // the end, and also when reading fails (the reply's Content-Length then tells the client the
  // body was cut short). Valid until the next call.
  std::string_view next_piece();

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<char> piece_;  // made at the first next_piece()
};

}  // namespace murelin
