// quillary-node on a real audio server: the private PipeWire daemon of the pipewire test
// fixture (fake speaker "test-sink-a"). Registered by tests/CMakeLists.txt as its own test with
// that fixture; disabled in the plain run of the node program's tests (no daemon there).
// The node plays the ramp the host's node sender streams into the speaker, by its fill and then timed; the
// speaker's monitor, recorded with pw-record, must carry it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace {

// The float samples of a WAV file's "data" chunk (pw-record --format f32).
std::vector<float> wavFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
      std::vector<float> out(n);
      std::memcpy(out.data(), bytes.data() + at + 8, n * 4);
      return out;
    }
    at += 8 + size;
  }
  return {};
}

}  // namespace

TEST(DISABLED_node_program_PipeWire, PlaysTheStreamIntoARealOutput) {
  TempDir dir("node-pw");
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels", "2", "--playout-ms", "100",
                    "--output", "device", "--device", "test-sink-a"});
  ASSERT_TRUE(node.started()) << "the node did not start on the test daemon";

  const std::string rec = (dir / "a.wav").string();
  std::vector<std::string> args = {"pw-record", "--target", "test-sink-a", "-P", "{ stream.capture.sink=true }",
                                   "--rate", "48000", "--channels", "2", "--format", "f32", rec};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t recorder = 0;
  ASSERT_EQ(posix_spawnp(&recorder, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  SenderFeed feeder({{*node.audioAddress(), std::nullopt}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;
  EXPECT_EQ(feeder.lanes(0), 2);
  // Past the sender's clock lock (8 replies a second apart) the stream is timed: the node
  // plays it at its deadlines on the server's output times (mode=2 in a reading; a missed graph
  // cycle makes it slam back onto the deadlines now and then, so it is read until it is seen),
  // with more than 8,000 packets taken. Read until both hold; the minute only stops a node that
  // never gets there. QUILLARY_NODE_SOAK_SECONDS keeps it playing that long past the first
  // reading that holds, and then asks for it again (the thread checker's soak of the node).
  const auto playing = [&](std::optional<std::string>& status) {
    status = queryStatus(*node.audioAddress());
    return status && statusValue(*status, "mode") == 2 && statusValue(*status, "rx").value_or(0) > 8000;
  };
  const auto waitPlaying = [&](std::optional<std::string>& status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (playing(status)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
  std::optional<std::string> line;
  bool timed = waitPlaying(line);
  if (const char* soak = std::getenv("QUILLARY_NODE_SOAK_SECONDS"); soak && timed) {
    std::printf("soaking: the node plays for %s s more\n", soak);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(soak)));
    timed = waitPlaying(line);
  }
  kill(recorder, SIGINT);
  int status = 0;
  waitpid(recorder, &status, 0);
  feeder.stop();
  ASSERT_TRUE(line) << "the node never answered a status query";
  EXPECT_TRUE(timed) << "not timed (mode=2) with more than 8,000 packets taken within a minute: " << *line;
  EXPECT_EQ(node.stop(), 0);

  // Lane 0 of the speaker's monitor: stretches that rise by one ramp step per frame. The test
  // daemon runs without real-time scheduling, so on a loaded machine its graph now and then
  // misses a cycle (the monitor then holds a block of silence): count every stretch of at
  // least 50 ms and ask for a second of the stream in all.
  const auto samples = wavFloats(rec);
  const double step = double(SenderFeed::kRampHigh - SenderFeed::kRampLow) / SenderFeed::kRampFrames;
  int run = 0;
  long long rampFrames = 0;
  for (std::size_t i = 2; i + 1 < samples.size(); i += 2) {
    const double d = double(samples[i]) - double(samples[i - 2]);
    const bool wrap = d < -0.5;  // the ramp restarts (interpolation may split the fall in two)
    if (std::fabs(d - step) < step * 0.05 || wrap) {
      ++run;
      continue;
    }
    if (run >= 2400) rampFrames += run;
    run = 0;
  }
  if (run >= 2400) rampFrames += run;
  EXPECT_GT(rampFrames, 48000) << "recorded " << samples.size() / 2 << " frames";
}

// The audio server restarts under a playing node (an update, a crash): its output opens again on
// the new server and plays the stream at its deadlines again, without the node being restarted.
TEST(DISABLED_node_program_PipeWire, PlaysAgainAfterTheAudioServerRestarts) {
  using PipeWireTools::linkedWith;
  using PipeWireTools::pollUntil;
  NodeProcess node({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels", "2", "--playout-ms", "100",
                    "--output", "device", "--device", "test-sink-a"});
  ASSERT_TRUE(node.started()) << "the node did not start on the test daemon";
  SenderFeed feeder({{*node.audioAddress(), std::nullopt}});
  std::string feedError;
  ASSERT_TRUE(feeder.start(&feedError)) << feedError;
  auto timed = [&] {
    const auto line = queryStatus(*node.audioAddress());
    return line && statusValue(*line, "mode") == 2;
  };
  ASSERT_TRUE(pollUntil(timed, 30)) << "the node did not play timed before the restart";
  ASSERT_EQ(std::system((std::string(QUILLARY_PW_SCRIPT) + " restart " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1").c_str()),
            0);
  EXPECT_TRUE(pollUntil([] { return linkedWith("test-sink-a:playback_FL", "quillary"); }, 30))
      << "the node's output did not come back on the new server";
  // Its output times count again: the node's blocks reach their deadlines (mode 2) with the
  // block counter of the new stream rising.
  const auto before = queryStatus(*node.audioAddress());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(pollUntil(timed, 30)) << (before ? *before : std::string("no status"));
  feeder.stop();
  EXPECT_EQ(node.stop(), 0);
}
