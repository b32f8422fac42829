// The diagnostics sink: file names, skipping, storing once and the crash-stored hook.
#include "appservices/MetricsSubscriber.hpp"

#include <gtest/gtest.h>

#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// The end time gets 700 extra milliseconds, so the tests show that file names use the whole
// second: payload(5, ...) ends at 5.7 s and must still give 0000000005.
DiagnosticPayload payload(int64_t end, int crashes, int hangs, int cpu = 0, int disk = 0) {
  DiagnosticPayload p;
  p.timeStampEnd = std::chrono::system_clock::time_point(std::chrono::milliseconds(end * 1000 + 700));
  p.crashes = crashes;
  p.hangs = hangs;
  p.cpuExceptions = cpu;
  p.diskWriteExceptions = disk;
  p.json = "{\"end\":" + std::to_string(end) + "}";
  return p;
}

struct MetricsFixture : ::testing::Test {
  TempDir dir{"qy-metrics"};
  fs::path folder = dir / "crashes";
  MetricsSubscriber sink{folder};
  int refreshes = 0;
  void SetUp() override { sink.setCrashStoredHandler([this] { ++refreshes; }); }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // A directory iterator yields entries in no fixed order, so the names are sorted before they
    // are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(MetricsFixture, HangOnlyIsStoredAsDiagnosticsWithoutRefresh) {
  sink.didReceive({payload(1790000000, 0, 2)});
  EXPECT_EQ(files(), std::vector<std::string>{"diagnostics-1790000000.json"});
  EXPECT_EQ(refreshes, 0);
}

TEST_F(MetricsFixture, CrashPayloadIsStoredOnceAndRefreshesOnce) {
  sink.didReceive({payload(5, 1, 0)});
  EXPECT_EQ(files(), std::vector<std::string>{"metrics-0000000005.json"});
  std::string text;
  ASSERT_TRUE(Paths::readFile(folder / "metrics-0000000005.json", text));
  EXPECT_EQ(text, "{\"end\":5}");
  EXPECT_EQ(refreshes, 1);

  // The same end time gives the same file name, so the repeat adds no file and must not call the
  // handler again.
  sink.didReceive({payload(5, 1, 0)});
  EXPECT_EQ(files().size(), 1u);
  EXPECT_EQ(refreshes, 1);
}

TEST_F(MetricsFixture, PayloadWithoutDiagnosticsWritesNothing) {
  // files() throws if the folder is missing, so this also needs the sink to have created the
  // folder although it stored nothing.
  sink.didReceive({payload(9, 0, 0, 0, 0)});
  EXPECT_TRUE(files().empty());
  // One call carries three payloads. The first two have no crashes and get the diagnostics prefix;
  // the third has three crashes, yet counts as one refresh.
  sink.didReceive({payload(9, 0, 0, 1, 0), payload(10, 0, 0, 0, 1), payload(11, 3, 0)});
  EXPECT_EQ(files(), (std::vector<std::string>{"diagnostics-0000000009.json", "diagnostics-0000000010.json",
                                               "metrics-0000000011.json"}));
  EXPECT_EQ(refreshes, 1);
}

}  // namespace
