// The node's key file replaced on a full disk: the old key stays whole and usable.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "nodeprog/NodeHello.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "support/TempDir.hpp"

// The key file's folder on a small tmpfs that is full: a replacement fails and leaves the old
// key in place, whole and usable, and no half-written file beside it.
TEST(NodeKeyFile, AReplacementOnAFullDiskLeavesTheOldKey) {
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace of its own (needs root or user namespaces)";
  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
  TempDir dir;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
  const std::string key = (dir.path() / "node.key").string();
  const std::string oldKey = std::string(64, 'a') + "\n";
  std::string why;
  ASSERT_TRUE(NodeHello::writeKeyFile(key, std::string(64, 'a'), &why)) << why;
  {
    std::ofstream fill(dir.path() / "filler", std::ios::binary);
    const std::string block(1024, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill << block;
  }
  EXPECT_FALSE(NodeHello::replaceKeyFile(key, std::string(64, 'c'), &why));
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(wholeFile(key), oldKey);
  EXPECT_FALSE(std::filesystem::exists(key + ".new"));
  // With room again, the replacement goes through and keeps the old key beside the new one.
  std::filesystem::remove(dir.path() / "filler");
  ASSERT_TRUE(NodeHello::replaceKeyFile(key, std::string(64, 'c'), &why)) << why;
  EXPECT_EQ(wholeFile(key), std::string(64, 'c') + "\n");
  EXPECT_EQ(wholeFile(key + ".old"), oldKey);
  ::umount2(dir.path().c_str(), MNT_DETACH);
}
