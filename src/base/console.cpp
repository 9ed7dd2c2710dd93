#include "base/console.h"

#include <cstdio>
#include <mutex>

namespace murelin {

void print_line(const std::string& line) {
  // Lines written from several threads must not interleave.
  static std::mutex console_lock;
  std::lock_guard<std::mutex> lock(console_lock);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace murelin
