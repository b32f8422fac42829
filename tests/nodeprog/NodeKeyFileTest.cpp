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
// key in place, whole and usable, and no half-written file beside it. Registered apart
// (tests/CMakeLists.txt) to run under `unshare -rm`: a user and mount namespace of its own, where
// it may mount without root; a runner that cannot make one fails it rather than skipping.
TEST(DISABLED_NodeKeyFileFullDisk, AReplacementOnAFullDiskLeavesTheOldKey) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "no mount namespace of its own: " << std::strerror(errno)
                                       << " (run it under unshare -rm, as its registration does)";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8k"), 0)
      << "cannot mount a small tmpfs: " << std::strerror(errno);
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
