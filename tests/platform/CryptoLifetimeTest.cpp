#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/FileDigest.hpp"

// A process that exits while threads of ours still call libcrypto (a probe renewing a session,
// a digest on the work pool) must exit cleanly: libcrypto's own exit handler would free the
// locks those calls take. Each child keeps two threads digesting until its main thread exits.
TEST(CryptoLifetime, AnExitWhileThreadsStillDigestEndsCleanly) {
  const auto file = std::filesystem::temp_directory_path() / ("quillary-crypto-exit-" + std::to_string(::getpid()));
  { std::ofstream(file) << "a few bytes to digest"; }
  constexpr int kChildren = 24;
  int clean = 0;
  for (int k = 0; k < kChildren; ++k) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<long> digests{0};
      for (int t = 0; t < 2; ++t)
        std::thread([&] {
          for (;;) {
            if (FileDigest::sha256Hex(file)) digests.fetch_add(1);
          }
        }).detach();
      while (digests.load() < 200) std::this_thread::yield();
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++clean;
    else ADD_FAILURE() << "child " << k << " ended with " << (WIFSIGNALED(status) ? "signal " : "status ")
                       << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  }
  std::filesystem::remove(file);
  EXPECT_EQ(clean, kChildren);
}
