// Identity files and the configuration reader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "mesh/rns/config.h"
#include "mesh/rns/identity.h"
#include "mesh/rns/resource.h"
#include "mesh/rns/reticulum.h"
#include "mesh/rns/nodes.h"
#include "mesh/rns/vectors.h"

namespace murelin::rns {
namespace {

// Checks that an identity survives the trip through its file and that configuration text becomes
// typed settings. The identity tests write a file with save or by hand, then compare what load
// returns with the original key or a known hash. The configuration tests pass text to parse_config
// and inspect the resulting StackConfig; one also starts Reticulum from a written file to see the
// limit take effect. Tests that need files each call make_config_dir themselves, so they do not
// rely on running in order.
TEST(RnsIdentityFile, SavedFileHoldsTheRawPrivateKeyOwnerOnly) {
  auto dir = testing::make_config_dir("");
  auto path = dir / "identity";
  Identity original = Identity::generate();
  original.save(path);
  EXPECT_EQ(std::filesystem::file_size(path), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  Identity loaded = Identity::load(path);
  EXPECT_EQ(loaded.hash(), original.hash());
  EXPECT_EQ(loaded.private_key(), original.private_key());
  // Saving again replaces the file.
  Identity other = Identity::generate();
  other.save(path);
  EXPECT_EQ(Identity::load(path).hash(), other.hash());
}

TEST(RnsIdentityFile, ReadsTheReferenceFormat) {
  // The reference writes the 64 private key bytes and nothing else.
  auto dir = testing::make_config_dir("");
  auto path = dir / "reference_identity";
  Bytes key = testing::hex(testing::vectors()["identity"]["private_key"]);
  // Binary mode keeps the key bytes unchanged. The unnamed stream is closed at the end of this
  // statement, so the file is complete before load reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
  EXPECT_EQ(Identity::load(path).hash(), testing::hex(testing::vectors()["identity"]["identity_hash"]));
}

TEST(RnsIdentityFile, BadFilesAreRefused) {
  auto dir = testing::make_config_dir("");
  EXPECT_THROW(Identity::load(dir / "missing"), std::runtime_error);
  std::ofstream(dir / "short") << "too short";
  // The file holds 9 bytes where a key takes 64; a wrong length is reported with the same
  // exception type as a missing file.
  EXPECT_THROW(Identity::load(dir / "short"), std::runtime_error);
  // An identity built from a public key has no private key to write, so save reports misuse by the
  // caller, not a file error.
  EXPECT_THROW(Identity::from_public_key(Identity::generate().public_key()).save(dir / "public"), std::logic_error);
}

TEST(RnsConfig, ReadsTheReferenceFormat) {
  StackConfig config = parse_config(
      "# comment\n[reticulum]\n  enable_transport = False\n  share_instance = No\n\n[logging]\n  loglevel = 4\n\n"
      "[interfaces]\n  [[Default Interface]]\n    type = AutoInterface\n    enabled = Yes\n\n"
      "  [[TCP Transport]]\n    type = TCPClientInterface\n    enabled = yes\n    target_host = example.org\n"
      "    target_port = 4242\n  # a disabled one\n  [[Off]]\n    type = TCPServerInterface\n"
      "    interface_enabled = off\n    listen_port = \"4965\"  \n    name = 'quoted value'\n"
      "    note = text # trailing comment\n");
  EXPECT_FALSE(config.enable_transport);
  EXPECT_EQ(config.loglevel, 4);
  // The disabled interface is counted too: the parser keeps it and leaves its switch to be read by
  // whoever uses the entry.
  ASSERT_EQ(config.interfaces.size(), 3u);
  EXPECT_EQ(config.interfaces[0].name, "Default Interface");
  EXPECT_TRUE(config.interfaces[0].get_bool("enabled", false));
  const InterfaceConfig& tcp = config.interfaces[1];
  EXPECT_EQ(tcp.name, "TCP Transport");
  EXPECT_EQ(tcp.get("type"), "TCPClientInterface");
  EXPECT_EQ(tcp.get("target_host"), "example.org");
  EXPECT_EQ(tcp.get_int("target_port", 0), 4242);
  const InterfaceConfig& off = config.interfaces[2];
  // The fallback is the opposite of the expected value, so a key that was not found would fail the
  // check.
  EXPECT_FALSE(off.get_bool("interface_enabled", true));
  // The quotes and the blanks after them are removed before conversion: "4965" followed by two
  // spaces gives 4965.
  EXPECT_EQ(off.get_int("listen_port", 0), 4965);
  // This is the key called name inside the section, separate from the name field, which holds the
  // section title.
  EXPECT_EQ(off.get("name"), "quoted value");
  EXPECT_EQ(off.get("note"), "text");
  EXPECT_EQ(off.get_int("missing", -1), -1);
}

TEST(RnsConfig, ResourceSizeLimitIsReadAndApplied) {
  struct Case {
    const char* value;
    std::optional<std::size_t> expected;
  };
  // Blanks and quotes around a number are accepted. Zero, a negative number, a unit or a word
  // leaves the limit unset instead of raising an error.
  for (const Case& c : std::vector<Case>{{"100000", 100000},
                                         {" 2097152 ", 2097152},
                                         {"\"4096\"", 4096},
                                         {"0", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"12 MB", std::nullopt},
                                         {"lots", std::nullopt}}) {
    StackConfig config = parse_config(std::string("[reticulum]\n  max_resource_size = ") + c.value + "\n");
    EXPECT_EQ(config.max_resource_size, c.expected) << c.value;
  }
  EXPECT_FALSE(parse_config("[reticulum]\n  enable_transport = no\n").max_resource_size);

  // A stack started from such a file refuses larger resources from the start.
  const std::filesystem::path dir = testing::make_config_dir("");
  std::ofstream(dir / "config") << "[reticulum]\n  max_resource_size = 100000\n[interfaces]\n";
  // The temporary stack is destroyed within this statement, before the file is rewritten below.
  EXPECT_EQ(Reticulum(dir).max_resource_size(), 100000u);
  std::ofstream(dir / "config") << "[reticulum]\n[interfaces]\n";
  // Opening the file again truncated it, so the earlier limit is gone and the stack falls back to
  // its default.
  EXPECT_EQ(Reticulum(dir).max_resource_size(), DEFAULT_MAX_RESOURCE_SIZE);
}

TEST(RnsConfig, BooleansAndDefaults) {
  for (const char* yes : {"yes", "Yes", "TRUE", "on", "1"}) EXPECT_EQ(parse_bool(yes), true) << yes;
  for (const char* no : {"no", "False", "off", "0"}) EXPECT_EQ(parse_bool(no), false) << no;
  EXPECT_FALSE(parse_bool("maybe"));
  // Text outside a section, an interface heading outside [interfaces] and a level that is not a
  // number are passed over without an exception.
  StackConfig empty = parse_config("garbage without sections\n[[orphan]]\nkey = value\n[logging]\nloglevel = loud\n");
  EXPECT_EQ(empty.loglevel, 2);
  EXPECT_TRUE(empty.interfaces.empty());
  // Unlike Identity::load, reading a configuration file that does not exist gives an empty
  // interface list, not an exception.
  EXPECT_TRUE(read_config(testing::make_config_dir("") / "absent").interfaces.empty());
}

}  // namespace
}  // namespace murelin::rns
