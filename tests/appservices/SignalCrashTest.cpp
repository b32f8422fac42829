// The signal crash writer's writing step, called directly on the test thread.
#include "appservices/SignalCrash.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "appservices/CrashReports.hpp"
#include "appservices/FileText.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/Paths.hpp"
#include "support/AllocationProbeGuard.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// Goes into the report as it is, between the Kind line and the blank line before the log tail, so
// it has to end with its own newline.
const std::string kIdentity = "Version: dev (?)\nLinux: Test OS\nProcess: pid 42\n";

struct SignalCrashFixture : ::testing::Test {
  TempDir dir{"qy-signal"};
  fs::path crashes = dir / "crashes";
  fs::path log = dir / "lifecycle.log";
  // The writer's paths are process-wide, so each test prepares them again for its own temporary
  // folder. The crash folder is created first.
  void SetUp() override {
    fs::create_directories(crashes);
    SignalCrash::prepare(crashes.string(), log.string(), kIdentity);
  }
};

TEST_F(SignalCrashFixture, WritesTheReportAndTheLifecycleLine) {
  std::ofstream(log, std::ios::binary) << "2026-09-21 14:13:00 +0000 launched\n";
  SignalCrash::writeCrash(SIGSEGV, 1790000000);
  std::string report = readText(crashes / "crash-1790000000-segv.txt");
  // 1790000000 seconds is 14:13:20 UTC on 2026-09-21. The tail holds only the launch line: the log
  // is read before the crash line is appended to it.
  const std::string head = "Quillary crash report\nDate: 2026-09-21T14:13:20Z\nKind: SIGSEGV (signal 11)\n" + kIdentity +
                           "\n--- lifecycle.log (tail) ---\n2026-09-21 14:13:00 +0000 launched\n\n--- backtrace ---\n";
  // Only the head is compared in full, because the frame lines after it differ from build to
  // build.
  EXPECT_TRUE(report.starts_with(head)) << report;
  EXPECT_GT(report.size(), head.size()) << "the platform's frame lines follow";
  // It holds the lifecycle log's tail: owner-only like the log.
  EXPECT_EQ(fs::status(crashes / "crash-1790000000-segv.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readText(log), "2026-09-21 14:13:00 +0000 launched\n"
                           "2026-09-21 14:13:20 +0000 crash: SIGSEGV, report crash-1790000000-segv.txt\n");
}

// The numbers are Linux's own; SIGBUS, for one, is 7 here but 10 on some other systems.
TEST_F(SignalCrashFixture, KindLinesUseThisSystemsNumbers) {
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {SIGBUS, "SIGBUS (signal 7)", "bus"},  {SIGILL, "SIGILL (signal 4)", "ill"},
      {SIGABRT, "SIGABRT (signal 6)", "abrt"}, {SIGTRAP, "SIGTRAP (signal 5)", "trap"},
      {SIGFPE, "SIGFPE (signal 8)", "fpe"},
  };
  for (const auto& [sig, kind, slug] : cases) {
    SignalCrash::writeCrash(sig, 5);
    // The time is padded to ten digits, so 5 gives crash-0000000005-bus.txt and names sort by
    // time.
    std::string report = readText(crashes / ("crash-0000000005-" + slug + ".txt"));
    EXPECT_NE(report.find("\nKind: " + kind + "\n"), std::string::npos) << slug;
  }
}

TEST_F(SignalCrashFixture, TailIsTheRawLast4096Bytes) {
  for (std::size_t size : {std::size_t(10000), std::size_t(100)}) {
    std::string bytes;
    // Every 97th byte is shifted down by 87 to between 10 and 35: i = 0 gives 10, a newline, and i
    // = 97 gives 29, a control byte. The tail must carry them unescaped.
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(char('a' + i % 26 + (i % 97 == 0 ? -87 : 0)));
    std::ofstream(log, std::ios::binary | std::ios::trunc) << bytes;
    SignalCrash::writeCrash(SIGSEGV, 1000 + int(size));
    std::string report = readText(crashes / CrashReports::reportName(int64_t(1000 + size), "segv"));
    // For 10000 bytes the tail starts at 5904; for 100 it starts at 0 and is the whole log.
    std::string expectedTail = bytes.substr(bytes.size() - std::min<std::size_t>(4096, size));
    EXPECT_NE(report.find("\n--- lifecycle.log (tail) ---\n" + expectedTail + "\n--- backtrace ---\n"), std::string::npos)
        << size;
  }
}

TEST_F(SignalCrashFixture, WritingStepAllocatesNothing) {
  REQUIRE_ALLOCATION_PROBE();
  std::ofstream(log, std::ios::binary) << std::string(5000, 'x');
  SignalCrash::writeCrash(SIGSEGV, 1);  // the first write warms the file system paths only
  // Only the write lies between arm and disarm, as the test's own checks may allocate. A crash can
  // interrupt the allocator while it holds its lock, and a call to malloc or free from the handler
  // could then hang.
  AllocationProbe::arm();
  SignalCrash::writeCrash(SIGSEGV, 1790000000);
  auto window = AllocationProbe::disarm();
  EXPECT_EQ(window.allocs, 0u);
  EXPECT_EQ(window.frees, 0u);
}

// The handlers run on an alternate stack held for the life of the process: registering it takes
// nothing from the heap, where the only pointer to the block would be the kernel's and a leak
// check at exit would report it.
TEST(SignalCrash, HandlersRunOnAStackHeldForTheProcessLife) {
  REQUIRE_ALLOCATION_PROBE();
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGTRAP, SIGFPE};
  stack_t before{};
  sigaltstack(nullptr, &before);
  struct sigaction old[6]{};
  // A null new action only reads the current one, which is put back at the end.
  for (int k = 0; k < 6; ++k) sigaction(signals[k], nullptr, &old[k]);
  AllocationProbe::arm();
  SignalCrash::installHandlers();
  auto window = AllocationProbe::disarm();
  stack_t now{};
  sigaltstack(nullptr, &now);
  struct sigaction segv{};
  sigaction(SIGSEGV, nullptr, &segv);
  EXPECT_EQ(window.allocs, 0u);
  EXPECT_NE(now.ss_sp, nullptr);
  EXPECT_EQ(now.ss_size, 65536u);
  EXPECT_EQ(segv.sa_handler, &SignalCrash::handle);
  // Without this flag the handler would run on the thread's normal stack, which has no room left
  // after a stack overflow.
  EXPECT_TRUE(segv.sa_flags & SA_ONSTACK);
  // Handlers go back before the stack, so the crash handler is no longer installed when its
  // alternate stack is taken away.
  for (int k = 0; k < 6; ++k) sigaction(signals[k], &old[k], nullptr);
  sigaltstack(&before, nullptr);
}

TEST(SignalCrash, OnlyTheFirstClaimWrites) {
  // The claim is shared by the process: clear it first in case it was taken earlier, and again at
  // the end so a later claim can succeed.
  SignalCrash::resetClaimForTesting();
  EXPECT_TRUE(SignalCrash::claim());
  EXPECT_FALSE(SignalCrash::claim());
  SignalCrash::resetClaimForTesting();
}

}  // namespace
