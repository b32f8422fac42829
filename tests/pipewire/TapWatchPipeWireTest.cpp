// The tap watch on the private PipeWire test daemon: a program killed with SIGKILL while its tap
// is the default output leaves the user's device playing again within seconds, without a
// relaunch; and a configured default that names a node of the killed program (the stereo step a
// killed start left behind, the tap's front) is no choice of the user's: a relaunch takes it out,
// and it is never saved and written back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/audio/PipeWireAudioSystem.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;

constexpr char kTap[] = "QuillaryTap_UID";
constexpr char kCard[] = "test-watch-card";
constexpr char kStep[] = "QuillaryStereoStep";
constexpr char kFront[] = "QuillaryFront.QuillaryTap_UID";
// How long the user's device may stay silent after the kill.
constexpr double kBackWithinSeconds = 5;

// The configured default output as the "default" metadata holds it (its JSON text), empty when
// there is none.
std::string configuredSink() {
  const std::string out = commandOutput("pw-metadata -n default 0 default.configured.audio.sink 2>/dev/null");
  const size_t at = out.find("value:'");
  if (at == std::string::npos) return "";
  return out.substr(at + 7, out.find('\'', at + 7) - at - 7);
}
std::string named(const std::string& name) { return "{\"name\":\"" + name + "\"}"; }

// Whether pw-play feeds the node's first playback port.
bool playerFeeds(const std::string& node) { return linkedWith(node + ":playback_FL", "pw-play"); }

class TapWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    // The user's card, above every other sink for the session manager.
    ASSERT_TRUE(makeUsersCard(kCard, "Test Watch Card"));
    std::string error;
    sys = PipeWireAudioSystem::connect(&error);
    ASSERT_TRUE(sys) << error;
    ASSERT_TRUE(pollUntil([&] { return sys->deviceForUID(kCard).has_value(); }, 5));
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kCard)), AudioError::ok);
  }
  void TearDown() override {
    sys.reset();
    graphTool("pw-metadata -n default -d 0 default.configured.audio.sink >/dev/null 2>&1");
    graphTool(std::string("pw-cli destroy ") + kCard + " >/dev/null 2>&1");
  }

  TempDir dir;
  std::shared_ptr<PipeWireAudioSystem> sys;
};

}  // namespace

TEST_F(TapWatch, AKilledProgramLeavesTheUsersDevicePlaying) {
  writeToneWav(dir / "tone.wav", 60.0);
  Child player({"pw-play", (dir / "tone.wav").string()});
  ASSERT_TRUE(pollUntil([] { return playerFeeds(kCard); }, 10)) << "the player does not play on the card";

  const auto ready = dir / "ready";
  Child holder({QUILLARY_TAP_HOLDER, kTap, ready.string()});
  ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(ready); }, 10)) << "the tap did not become the default";
  EXPECT_EQ(configuredSink(), named(kFront));
  ASSERT_TRUE(pollUntil([] { return playerFeeds(kFront); }, 10))
      << "the player did not follow the default to the tap's front";

  ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
  holder.wait();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(pollUntil([] { return playerFeeds(kCard); }, 10)) << "the player stays on the tap";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  std::printf("the player was back on the user's card %.2f s after the kill\n", took);
  EXPECT_LT(took, kBackWithinSeconds);
  EXPECT_EQ(configuredSink(), named(kCard));
  const auto onCard = dir / "card.wav";
  Child recorder(sinkRecorder(kCard, 2, onCard));
  EXPECT_TRUE(pollUntil([&] { return recordingsHold({onCard}, 2, 1.0); }, 30)) << "the card's recorder did not record";
  recorder.stop();
  EXPECT_GT(peaks(onCard, 2)[0], 0.02f) << "the player is not heard on the user's card";
}

// Another program on the graph (a node program beside the array) finds the default output while
// the array's front is it: the tap, which the front stands for, as the array's own program does.
TEST_F(TapWatch, AnotherProgramFindsTheTapAsTheDefaultWhileTheFrontIsIt) {
  const auto ready = dir / "ready";
  Child holder({QUILLARY_TAP_HOLDER, kTap, ready.string()});
  ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(ready); }, 10)) << "the tap did not become the default";
  const auto tap = sys->deviceForUID(kTap);
  ASSERT_TRUE(tap);
  EXPECT_TRUE(pollUntil([&] { return sys->defaultOutputName() == std::optional<std::string>(kFront); }, 10))
      << "the default output is " << sys->defaultOutputName().value_or("none");
  EXPECT_EQ(sys->defaultOutputDevice(), tap) << "the default output does not resolve to the tap";
  ::kill(holder.pid, SIGKILL);
  holder.wait();
}

// A program killed while the stereo step or the tap's front was the configured default leaves its
// name there. A relaunch takes it out; and had it stayed, the tap's start would not save it as
// the user's choice: the Stop puts the user's card back, not a node that is gone.
TEST_F(TapWatch, ADeadNodeNameIsNeverTheUsersChoice) {
  for (const char* dead : {kStep, kFront}) {
    SCOPED_TRACE(dead);
    const std::string set = "pw-metadata -n default 0 default.configured.audio.sink '" + named(dead) +
                            "' Spa:String:JSON >/dev/null";
    ASSERT_EQ(graphTool(set), 0);
    ASSERT_TRUE(pollUntil([&] { return configuredSink() == named(dead); }, 5));
    {
      std::string error;
      auto relaunched = PipeWireAudioSystem::connect(&error);
      ASSERT_TRUE(relaunched) << error;
      EXPECT_EQ(configuredSink(), "") << "the relaunch kept the dead node as the configured default";
    }

    ASSERT_EQ(graphTool(set), 0);
    ASSERT_TRUE(pollUntil([&] { return configuredSink() == named(dead); }, 5));
    ASSERT_TRUE(pollUntil([&] { return sys->defaultOutputDevice() == sys->deviceForUID(kCard); }, 5))
        << "the session manager did not fall back to the card";
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kTap)), AudioError::ok);
    EXPECT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kCard)), AudioError::ok)
        << "the stop did not put the user's card back";
    EXPECT_EQ(configuredSink(), named(kCard)) << "the stop wrote a dead name back as the user's choice";
  }
}
