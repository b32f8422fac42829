// The face asset folder and the checks on an asset's relative path.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "platform/Paths.hpp"
#include "platform/Spawn.hpp"
#include "remote/FaceAssets.hpp"
#include "support/TempDir.hpp"

TEST(FaceAssets, SafeRelativePaths) {
  for (const char* good : {"fonts/fonts.css", "fonts/inter_v20_UcCo3FwrK3iLTcviYwY.woff2", "dolby.png"})
    EXPECT_TRUE(FaceAssets::safeRelative(good)) << good;
  // One flaw is enough for refusal. "fonts/a.css.exe" fails on its last extension although .css is
  // inside it, and "fonts/%2e%2e/a.css" is refused as written, with its percent signs not decoded.
  for (const char* evil : {"", "/fonts/fonts.css", "fonts/../../x.css", "fonts/./a.css", "fonts//a.css",
                           "fonts/a.css/", "a.txt", "fonts/a b.css", "fonts/a.css.exe", "\xE2\x80\xA6.css",
                           "fonts/%2e%2e/a.css", "fonts"})
    EXPECT_FALSE(FaceAssets::safeRelative(evil)) << evil;
}

TEST(FaceAssets, ResolveAndTypes) {
  EXPECT_EQ(FaceAssets::resolve("fonts/fonts.css", "/tmp/face-root")->string(), "/tmp/face-root/fonts/fonts.css");
  // The root is normalised as well: its "." step goes, and its trailing slash does not become a
  // double one.
  EXPECT_EQ(FaceAssets::resolve("fonts/fonts.css", "/tmp/./face-root/")->string(), "/tmp/face-root/fonts/fonts.css");
  EXPECT_FALSE(FaceAssets::resolve("../x.css", "/tmp/face-root"));
  EXPECT_EQ(FaceAssets::mimeType("a.woff2"), "font/woff2");
  // The extension is matched without regard to case.
  EXPECT_EQ(FaceAssets::mimeType("a.PNG"), "image/png");
  EXPECT_EQ(FaceAssets::mimeType("x/face-tv.js"), "text/javascript");
  // A type outside the known set gives no value instead of a generic default, so a caller has to
  // handle none.
  EXPECT_FALSE(FaceAssets::mimeType("a"));
  EXPECT_FALSE(FaceAssets::mimeType("a.jpeg"));
  EXPECT_FALSE(FaceAssets::mimeType("a.html"));
}

TEST(FaceAssets, TheBuildTreeRootHoldsTheFonts) {
  const auto& root = FaceAssets::root();
  ASSERT_TRUE(root);
  EXPECT_TRUE(std::filesystem::is_regular_file(*root / "fonts" / "fonts.css")) << root->string();
}

TEST(FaceAssets, CandidatesInOrder) {
  TempDir env, resources, tree;
  std::filesystem::create_directories(resources / "face-assets");
  std::filesystem::create_directories(tree / "resources" / "face-assets");
  // All three candidates exist here, so this shows the order. The environment's folder is used as
  // it is, while the other two have their own subfolder appended.
  EXPECT_EQ(FaceAssets::chooseRoot(env.path().c_str(), resources.path(), tree.path()), env.path());
  // An empty variable counts as unset.
  EXPECT_EQ(FaceAssets::chooseRoot("", resources.path(), tree.path()), resources / "face-assets");
  // A variable naming a folder that does not exist falls through to the next candidate instead of
  // leaving no root.
  EXPECT_EQ(FaceAssets::chooseRoot((env / "missing").c_str(), "/nonexistent", tree.path()),
            tree.path() / "resources" / "face-assets");
  // An installed build has no source-tree candidate: without the others there is no root.
  EXPECT_FALSE(FaceAssets::chooseRoot(nullptr, "/nonexistent", ""));
}

// Run in a child process by the next test: the root is chosen once per process.
TEST(FaceAssets, DISABLED_ChildSeesTheEnvironmentRoot) {
  // The DISABLED_ prefix keeps this out of normal runs, where the variable is not set and the
  // first assertion would fail.
  const char* env = std::getenv(FaceAssets::kEnvironment);
  ASSERT_TRUE(env && *env);
  ASSERT_TRUE(FaceAssets::root());
  EXPECT_EQ(*FaceAssets::root(), std::filesystem::path(env));
}

TEST(FaceAssets, TheEnvironmentWinsInANewProcess) {
  TempDir dir;
  // Set before the spawn so that the child inherits it, since this process may already have chosen
  // its root.
  setenv(FaceAssets::kEnvironment, dir.path().c_str(), 1);
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Both flags are needed: the filter selects the one test, but gtest still skips a DISABLED_ test
  // without the first flag.
  const pid_t pid = platform::spawnProcess({self.string(), "--gtest_also_run_disabled_tests",
                                            "--gtest_filter=FaceAssets.DISABLED_ChildSeesTheEnvironmentRoot"},
                                           {-1, -1});
  // Cleared before the first assertion that can return early, so later tests in this process do
  // not see it.
  unsetenv(FaceAssets::kEnvironment);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
