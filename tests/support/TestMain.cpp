// Test entry for every test executable: points the settings, support and download folders at
// a fresh temporary folder (so no test touches a user's files and test processes can run side
// by side), selects the simulated audio system, keeps ".local" look-ups away from the machine's
// mDNS daemon, then runs GoogleTest and stops the background work the tests left running.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/NameResolver.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessWork.hpp"

int main(int argc, char** argv) {
  auto scratch = Paths::makeTempDir("quillary-tests");
  setenv("HOME", (scratch / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("QUILLARY_DOWNLOADS_DIR", (scratch / "downloads").c_str(), 1);
  setenv("QUILLARY_AUDIO", "sim", 0);
  std::filesystem::create_directories(scratch / "home");
  // No test asks the machine's mDNS daemon: ".local" names go straight to the system resolver
  // unless a test installs look-ups of its own.
  NameResolver::setSources([](const std::string&) { return std::optional<uint32_t>(); }, std::nullopt);

  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // The background work the tests started (node polls, the shared pools' tasks) ends here, before
  // the scratch folder goes and before static destructors and libraries' exit handlers run.
  ProcessWork::stop();
  // A run in which a test skipped and none failed says so in a line of its own: an entry that runs
  // several tests under one name reads it as skipped (QUILLARY_SKIPPED_RUN, its skip rule), never
  // as passed. It matches no run with a failure in it, since CTest's skip rule wins over the exit
  // status: gtest's own "[  SKIPPED ]" lines would read a failure beside a skip as skipped.
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.skipped_test_count() > 0)
    std::printf("%d of %d tests skipped, none failed\n", unit.skipped_test_count(), unit.test_to_run_count());

  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return status;
}
