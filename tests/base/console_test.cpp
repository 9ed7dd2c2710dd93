// Lines printed from several threads at once reach standard output whole, each on its own line,
// as the service log reads them.
#include "base/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace murelin {
namespace {

TEST(ConsoleTest, LinesFromSeveralThreadsArriveWhole) {
  char path[] = "/tmp/murelin-console-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(file, STDOUT_FILENO), 0);

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) print_line("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'x'));
    });
  }
  for (auto& writer : writers) writer.join();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(file);

  std::ifstream in(path);
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    seen.insert(line);
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(seen.count("thread " + std::to_string(t) + " line " + std::to_string(i) + " " + std::string(300, 'x')))
          << t << " " << i;
    }
  }
}

}  // namespace
}  // namespace murelin
