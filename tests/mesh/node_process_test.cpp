// The mesh node as the built program sets it up: configuration file, identity file and
// destination hash across restarts. Each test runs its nodes inside a network namespace of its
// own, so that a configuration naming the public transport node reaches nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "mesh/mesh_node.h"
#include "store/db.h"
#include "support/murelin_process.h"
#include "support/temp_home.h"
#include "support/private_network.h"

namespace murelin::testing {
namespace {

namespace fs = std::filesystem;

// Starts the built program against a temporary home, reads what it printed, and then checks the
// configuration, identity file and database setting left there. The same home is handed from one
// start to the next, so it is the state that links the runs. A second start begins only after the
// scope of the first MurelinProcess has closed. The database of that home is reached through
// with_home, which turns this test process towards it for a single call.
bool enter_own_network() { return enter_private_network(); }

// A file that cannot be opened reads as an empty string, with no failure of its own.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600.
  return info.st_mode & 0777;
}

// Runs fn with HOME pointing at home (and the pool emptied before and after).
template <class Fn>
auto with_home(const std::string& home, Fn fn) {
  const char* old = std::getenv("HOME");
  // Copied, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  db::clear_pool();
  struct Restore {
    std::string saved;
    // An unset HOME and an empty one are both saved as "", so this flag decides between setting
    // and unsetting.
    bool had;
    ~Restore() {
      db::clear_pool();
      if (had) {
        setenv("HOME", saved.c_str(), 1);
      } else {
        unsetenv("HOME");
      }
    }
  } restore{saved, old != nullptr};
  // The result is made before restore is destroyed, so fn runs wholly under the new HOME. The old
  // one comes back even if fn throws.
  return fn();
}

// The hash of the start-up line "Destination hash: <hash> (share this so friends can subscribe)".
std::string printed_hash(const MurelinProcess& process) {
  static const std::regex line("^Destination hash: <([0-9a-f]{32})> \\(share this so friends can subscribe\\)$");
  for (const auto& text : process.lines()) {
    std::smatch match;
    if (std::regex_match(text, match, line)) return match[1];
  }
  return "";
}

bool printed(const MurelinProcess& process, const std::string& prefix) {
  for (const auto& text : process.lines()) {
    // Searching backwards from position 0 can match only at the start of the text, which makes
    // this a prefix test.
    if (text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class NodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!enter_own_network()) MURELIN_CANNOT_RUN("needs root for a network namespace");
  }
  MurelinProcess::Options options_for(const std::string& home) {
    MurelinProcess::Options options;
    options.home = home;
    return options;
  }
};

TEST_F(NodeProcess, FirstStartOnAFreshAccountAndARestart) {
  const std::string home = make_temp_dir();
  const fs::path config = fs::path(home) / ".reticulum" / "config";
  std::string hash;
  {
    MurelinProcess node(options_for(home));
    // This is the last of the three start-up lines, so once it has appeared the two before it can
    // be checked as well.
    ASSERT_TRUE(node.wait_for_line("Destination hash: ", std::chrono::seconds(5)));
    hash = printed_hash(node);
    // printed_hash gives "" when no line matches; stopping here keeps the later comparisons from
    // being made against an empty hash.
    ASSERT_EQ(hash.size(), 32u);
    auto lines = node.lines();
    // The three start-up lines close the output, in order.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Murelin running!");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Open http://localhost:", 0), 0u);
    EXPECT_TRUE(printed(node, "Created Reticulum config at " + config.string()));
  }
  const std::string text = read_file(config);
  // Host and port are searched as one string, so they must stand on adjacent lines of the same
  // entry.
  EXPECT_NE(text.find(std::string("    target_host = ") + app::DEFAULT_TRANSPORT_HOST + "\n    target_port = 4242\n"),
            std::string::npos);
  EXPECT_NE(text.find("    type = AutoInterface\n    enabled = Yes\n"), std::string::npos);
  const fs::path identity = fs::path(home) / ".murelin" / "murelin_identity";
  EXPECT_EQ(mode_of(identity), 0600u);
  EXPECT_EQ(with_home(home, [] { return db::get_setting("dest_hash"); }), hash);

  // Second start: nothing rewritten; loose identity permissions repaired; the same hash.
  fs::permissions(identity, fs::perms(0644), fs::perm_options::replace);
  {
    MurelinProcess node(options_for(home));
    ASSERT_TRUE(node.wait_for_line("Destination hash: ", std::chrono::seconds(5)));
    // An equal hash shows that the second start used the stored identity instead of generating
    // another.
    EXPECT_EQ(printed_hash(node), hash);
    EXPECT_FALSE(printed(node, "Created Reticulum config"));
  }
  EXPECT_EQ(read_file(config), text);
  EXPECT_EQ(mode_of(identity), 0600u);
  fs::remove_all(home);
}

TEST_F(NodeProcess, ExtendedConfigurationIsKeptUntilTheTransportPortChanges) {
  const std::string home = make_temp_dir();
  const std::string extra =
      "\n  # a listener of my own\n  [[Local Listener]]\n    type = TCPServerInterface\n    enabled = yes\n"
      "    listen_ip = 127.0.0.1\n    listen_port = 0\n";
  MurelinProcess::prepare_home(home, 1, extra);
  const fs::path config = fs::path(home) / ".reticulum" / "config";
  // Taken before the first start, so the comparison after it covers whatever that start did to the
  // file.
  const std::string extended = read_file(config);
  {
    MurelinProcess node(options_for(home));
    EXPECT_FALSE(printed(node, "Created Reticulum config"));
  }
  EXPECT_EQ(read_file(config), extended);

  // The port is changed straight in the database between two starts; the next start has to notice
  // that the file no longer agrees with it.
  with_home(home, [] {
    db::set_setting("transport_port", "4965");
    return 0;
  });
  {
    MurelinProcess node(options_for(home));
    EXPECT_TRUE(printed(node, "Created Reticulum config at " + config.string()));
  }
  const std::string rewritten = read_file(config);
  // Cuts from the last target_host to the end of the file, so the match also proves that nothing
  // follows the transport entry.
  EXPECT_EQ(rewritten.substr(rewritten.rfind("    target_host")),
            "    target_host = 127.0.0.1\n    target_port = 4965\n");
  EXPECT_EQ(rewritten.find("Local Listener"), std::string::npos);
  fs::remove_all(home);
}

}  // namespace
}  // namespace murelin::testing
