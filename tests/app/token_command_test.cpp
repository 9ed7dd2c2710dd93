// murelin --new-token NAME [--read-only]: the token alone on one line, usable at once against a
// running Murelin; a refused name or a stray --read-only makes no token.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "store/db.h"
#include "store/token_store.h"
#include "support/murelin_process.h"
#include "support/raw_http.h"
#include "support/temp_home.h"

namespace murelin::app {
namespace {

using murelin::testing::MurelinProcess;
using murelin::testing::RawReply;

struct CommandRun {
  int status;
  std::vector<std::string> lines;
};

CommandRun run_murelin(const std::string& home, std::vector<std::string> args) {
  MurelinProcess::Options options;
  options.home = home;
  options.args = std::move(args);
  options.wait_until_running = false;
  MurelinProcess process(options);
  const int status = process.wait_exit(std::chrono::seconds(30));
  return CommandRun{status, process.lines()};
}

TEST(TokenCommand, PrintsAWorkingTokenAloneOnOneLine) {
  murelin::testing::TempHome home(false);
  MurelinProcess::prepare_home(home.path());

  const CommandRun writer = run_murelin(home.path(), {"--new-token", "backup script"});
  EXPECT_EQ(writer.status, 0);
  ASSERT_EQ(writer.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(writer.lines[0], std::regex("murelin_[0-9a-f]{64}"))) << writer.lines[0];
  const CommandRun reader = run_murelin(home.path(), {"--new-token", "phone", "--read-only"});
  ASSERT_EQ(reader.lines.size(), 1u);

  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--new-token", "  "}, std::vector<std::string>{"--read-only"}}) {
    const CommandRun run = run_murelin(home.path(), refused);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.lines.empty());
  }
  db::clear_pool();
  ASSERT_EQ(db::list_api_tokens().size(), 2u);
  EXPECT_TRUE(db::find_api_token(reader.lines[0])->read_only);

  // The running program takes the written token for a write and the read-only one only for reading.
  MurelinProcess::Options options;
  options.home = home.path();
  MurelinProcess running(options);
  const std::string body = R"({"url": "https://cli.test", "title": "T", "text": "saved from a script"})";
  auto add = [&](const std::string& token) {
    return murelin::testing::raw_request(
        running.port(), "POST /api/pages HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body);
  };
  EXPECT_EQ(add(reader.lines[0]).status, 403);
  const RawReply added = add(writer.lines[0]);
  EXPECT_EQ(added.status, 201) << added.raw;
  // No token text in what the program printed.
  for (const std::string& line : running.lines()) {
    EXPECT_EQ(line.find(writer.lines[0]), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace murelin::app
