// Node key files: the hex parsers, lookup states, minting, deleting and the in-memory table.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "nodes/trust/Keys.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

using NetNode::KeyIssue;
using NetNode::KeyState;

namespace {

// 64 hex digits, which is 32 bytes: 0x00, 0x11 and so on up to 0xff, twice over. Each byte's value
// tells its position within a run of 16, so byte 10 is 0xaa.
const std::string k64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string upper(std::string s) {
  // toupper() is undefined for negative values other than EOF, which a plain char may hold, hence
  // the cast.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Binary mode keeps the bytes as given. The stream does not create folders, so the parent must
// exist before the call.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

std::string readAll(const std::string& path) {
  std::string s;
  Paths::readFile(path, s);
  return s;
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // The mask leaves only the permission bits, so files and folders can be compared with plain
  // octal modes.
  return st.st_mode & 0777;
}

// Points the key folder into a temporary directory, two levels below it and with neither level
// created, so minting has to make both. The overrides are global state, and TearDown() clears them
// for the tests that follow.
class node_sign_keys : public ::testing::Test {
 protected:
  void SetUp() override { NetNode::setKeysDirOverride((dir.path() / "keys" / "nodes").string()); }
  void TearDown() override {
    NetNode::setKeysDirOverride(std::nullopt);
    NetNode::setKeyOverride(std::nullopt);
  }
  std::string folder() const { return (dir.path() / "keys" / "nodes").string(); }
  TempDir dir;
};

}  // namespace

TEST(node_sign_parse, KeyHexTable) {
  auto expected = NetNode::parseKeyHex(k64);
  ASSERT_TRUE(expected);
  ASSERT_EQ(expected->size(), 32u);
  EXPECT_EQ((*expected)[0], 0x00);
  EXPECT_EQ((*expected)[10], 0xaa);

  struct Case { std::string text; bool ok; };
  std::string spaced;
  // Puts a space after each byte and a line break with a tab after every fourth (i = 6, 14, 22 and
  // so on), so the parser meets several kinds of white space in one key.
  for (std::size_t i = 0; i < k64.size(); i += 2) spaced += k64.substr(i, 2) + (i % 8 == 6 ? "\n\t" : " ");
  const Case same[] = {
      {"0x" + upper(k64) + "\n", true}, {spaced, true}, {"  0X" + k64 + "  ", true},
      {k64.substr(0, 16) + " \t" + k64.substr(16), true},
  };
  for (const auto& c : same) EXPECT_EQ(NetNode::parseKeyHex(c.text), expected) << c.text;

  // 30 digits are 15 bytes and 130 are 65, just outside the accepted 16 to 64 bytes; 63 is an odd
  // count. The others have a wrong character, no digits at all, a doubled prefix or a sign.
  const std::string bad[] = {
      std::string(30, 'a'), std::string(130, 'a'), std::string(63, 'a'), "g" + k64.substr(1),
      k64.substr(0, 40) + "g" + k64.substr(41), "", "   \n", "0x", "0x0x" + k64, "-" + k64.substr(1),
  };
  for (const auto& t : bad) EXPECT_FALSE(NetNode::parseKeyHex(t)) << t;

  // Bounds: 16 and 64 bytes pass.
  EXPECT_EQ(NetNode::parseKeyHex(std::string(32, 'f'))->size(), 16u);
  EXPECT_EQ(NetNode::parseKeyHex(std::string(128, '1'))->size(), 64u);
}

// Unlike parseKeyHex(), this parser accepts neither a prefix nor white space, and the text must
// have exactly two digits for each byte asked for.
TEST(node_sign_parse, LooseHexForTheNonce) {
  EXPECT_EQ(NetNode::parseKeyHexLoose("0011AaBbccddeeff", 8),
            (NetNode::KeyBytes{0x00, 0x11, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  EXPECT_FALSE(NetNode::parseKeyHexLoose("0011aabbccddeef", 8));
  // This text and the next are 16 characters long, the right length for 8 bytes, so it is the "x"
  // and the space that get them refused.
  EXPECT_FALSE(NetNode::parseKeyHexLoose("0x11aabbccddeeff", 8));
  EXPECT_FALSE(NetNode::parseKeyHexLoose(" 011aabbccddeeff", 8));
  // Zero bytes from an empty text is a success with an empty result, not a failure.
  EXPECT_EQ(NetNode::parseKeyHexLoose("", 0), NetNode::KeyBytes{});
}

// Keeps two states apart: no file means absent, while a file without a valid key, even an empty
// one, is unusable.
TEST_F(node_sign_keys, LookupStatesOfKeyFiles) {
  EXPECT_EQ(NetNode::key("net:h31"), KeyState::absent());
  EXPECT_EQ(*NetNode::keyFilePath("net:h31"), folder() + "/net:h31.key");

  std::filesystem::create_directories(folder());
  struct Case { std::string content; KeyState::Kind kind; };
  const Case cases[] = {
      {k64 + "\n", KeyState::Kind::present},
      {"0x" + upper(k64) + "\n", KeyState::Kind::present},
      {"", KeyState::Kind::unusable},
      {std::string(30, 'a'), KeyState::Kind::unusable},
      {std::string(130, 'a'), KeyState::Kind::unusable},
      {k64.substr(1), KeyState::Kind::unusable},
      {"\xff\xfe" + k64, KeyState::Kind::unusable},  // not UTF-8
  };
  // The same path is rewritten for each case, so a lookup has to read the file again instead of
  // remembering an earlier answer.
  for (const auto& c : cases) {
    writeFile(folder() + "/net:h31.key", c.content);
    EXPECT_EQ(NetNode::key("net:h31").kind, c.kind) << c.content;
  }
}

TEST_F(node_sign_keys, MintWritesAnOwnerOnlyFileOnce) {
  auto issue = NetNode::mintKey("net:kitchen");
  ASSERT_EQ(issue.kind, KeyIssue::Kind::minted) << issue.text;
  ASSERT_EQ(issue.key.size(), 32u);
  const std::string path = folder() + "/net:kitchen.key";
  const std::string text = readAll(path);
  // 64 lower-case hex digits for the 32 bytes, plus the newline.
  EXPECT_EQ(text.size(), 65u);
  EXPECT_EQ(text, NetNode::hexLower(issue.key) + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  // The parent folder did not exist either, so it too must be created with access for the owner
  // only.
  EXPECT_EQ(modeOf((dir.path() / "keys").string()), 0700u);
  EXPECT_EQ(NetNode::key("net:kitchen"), KeyState::present(issue.key));

  // A second mint leaves the key alone.
  EXPECT_EQ(NetNode::mintKey("net:kitchen").kind, KeyIssue::Kind::existing);
  EXPECT_EQ(readAll(path), text);
  // Two mints give different keys.
  auto other = NetNode::mintKey("net:den");
  ASSERT_EQ(other.kind, KeyIssue::Kind::minted);
  EXPECT_NE(other.key, issue.key);
}

// A file that holds no valid key is reported with its path and left byte for byte as it was, so
// minting cannot destroy something a person may still want to repair.
TEST_F(node_sign_keys, MintNeverTouchesAMalformedFile) {
  std::filesystem::create_directories(folder());
  const std::string path = folder() + "/net:bad.key";
  const std::string junk = "not a key \x01\x02 at all";
  writeFile(path, junk);
  auto issue = NetNode::mintKey("net:bad");
  EXPECT_EQ(issue.kind, KeyIssue::Kind::malformed);
  EXPECT_EQ(issue.text, path);
  EXPECT_EQ(readAll(path), junk);
}

TEST_F(node_sign_keys, MintFailsWithAReasonWhenTheFolderCannotBeMade) {
  // A file where the folder should be.
  NetNode::setKeysDirOverride((dir.path() / "blocker" / "nodes").string());
  // A regular file takes the place of the parent folder, so creating "nodes" below it must fail.
  writeFile((dir.path() / "blocker").string(), "x");
  auto issue = NetNode::mintKey("net:x");
  EXPECT_EQ(issue.kind, KeyIssue::Kind::failed);
  // rfind() with position 0 matches only at the start, which makes this a prefix test. The
  // system's own reason follows the colon and is not compared.
  EXPECT_EQ(issue.text.rfind("cannot create " + (dir.path() / "blocker" / "nodes").string() + ": ", 0), 0u)
      << issue.text;
}

TEST_F(node_sign_keys, UidsThatBreakTheIdRulesNeverReachAPath) {
  // Path separators, an empty name, a control character and a name that is too long: "net:" with
  // 125 characters is refused, while 124, or 128 in total, still passes at the end of the test.
  const std::string bad[] = {"net:../../etc/passwd", "net:a/b", "net:", "net:a\nb", "net:" + std::string(125, 'x')};
  for (const auto& uid : bad) {
    EXPECT_FALSE(NetNode::keyFilePath(uid)) << uid;
    EXPECT_EQ(NetNode::key(uid), KeyState::absent()) << uid;
    auto issue = NetNode::mintKey(uid);
    EXPECT_EQ(issue.kind, KeyIssue::Kind::failed) << uid;
    EXPECT_FALSE(issue.text.empty());
    EXPECT_FALSE(NetNode::deleteKey(uid));
  }
  // None of the refused calls, minting included, may have created the key folder.
  EXPECT_FALSE(std::filesystem::exists(folder()));
  EXPECT_EQ(NetNode::mintKey("net:a/b").text, "a node id may not contain \"/\"");
  EXPECT_TRUE(NetNode::keyFilePath("net:" + std::string(124, 'x')));
}

// The result tells whether a file was removed, so deleting a key that is missing or already
// deleted gives false.
TEST_F(node_sign_keys, DeleteKey) {
  EXPECT_FALSE(NetNode::deleteKey("net:none"));
  ASSERT_EQ(NetNode::mintKey("net:gone").kind, KeyIssue::Kind::minted);
  EXPECT_TRUE(NetNode::deleteKey("net:gone"));
  EXPECT_EQ(NetNode::key("net:gone"), KeyState::absent());
  EXPECT_FALSE(NetNode::deleteKey("net:gone"));
}

TEST_F(node_sign_keys, InMemoryTableAnswersEveryLookup) {
  ASSERT_EQ(NetNode::mintKey("net:file").kind, KeyIssue::Kind::minted);
  // While a table is set it replaces the files completely. Its 3-byte key comes back as present
  // although the hex parser requires at least 16 bytes, so entries are not checked for length.
  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:mem", {1, 2, 3}}});
  EXPECT_EQ(NetNode::key("net:mem"), KeyState::present({1, 2, 3}));
  EXPECT_EQ(NetNode::key("net:file"), KeyState::absent());  // the file is not read
  EXPECT_FALSE(NetNode::deleteKey("net:mem"));             // entry removed, no file
  EXPECT_EQ(NetNode::key("net:mem"), KeyState::absent());
  // Clearing the table brings the files back into use, and the key minted at the start is still
  // there.
  NetNode::setKeyOverride(std::nullopt);
  EXPECT_EQ(NetNode::key("net:file").kind, KeyState::Kind::present);
}

// Uses no fixture, as the default folder is returned only while no override is set; this relies on
// the fixture above clearing its own.
TEST(node_sign_parse, StandardKeyFolderIsUnderTheSupportFolder) {
  EXPECT_EQ(NetNode::keysDir(), (Paths::supportDir() / "nodes").string());
}
