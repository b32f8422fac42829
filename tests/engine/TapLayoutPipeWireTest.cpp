// The tap-layout negotiation on the PipeWire fixture's daemon (run by its own registration with
// the fixture): a 16-channel tap of the test's own stands in for the fixture's 2-channel one,
// which is put back at the end. A pick while the array plays makes the tap again under the
// array, which keeps running; a tap that already declares the layout is kept as it is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "EngineTestSupport.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;
using namespace std::chrono_literals;

constexpr char kTap[] = "QuillaryTap_UID";
constexpr char kSink[] = "test-sink-a";

class DISABLED_TapLayoutPipeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    MainLoop::setMain(&loop);
    auto choice = makeAudioSystem("pipewire");
    ASSERT_TRUE(choice.system) << choice.error;
    sys = choice.system;
    setSharedAudioSystem(sys);
    writeToneWav(dir / "tone.wav", 30.0);  // longer than any wait below
  }

  void TearDown() override {
    if (engine) engine->stop();
    engine.reset();
    // The fixture's own tap back in place of ours, as its start made it.
    if (sys) {
      if (sys->deviceForUID(kTap)) sys->removeTapDevice(kTap);
    }
    EXPECT_EQ(std::system("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                          "node.name=QuillaryTap_UID node.description=\"Quillary tap (array input)\" "
                          "node.nick=\"Quillary tap (array input)\" quillary.tap.name=Quillary media.class=Audio/Sink "
                          "audio.channels=2 audio.position=[FL FR] object.linger=true quillary.tap=true "
                          "monitor.channel-volumes=true }' >/dev/null"),
              0);
    setSharedAudioSystem(nullptr);
    NetNode::setHostsOverride(std::nullopt);
    MainLoop::setMain(nullptr);
    unsetenv("QUILLARY_SUPPORT_DIR");
  }

  // Replaces the tap with a 16-channel one of ours, declaring `labels` when given.
  void makeTap(const std::optional<std::vector<uint32_t>>& labels = std::nullopt) {
    if (sys->deviceForUID(kTap)) {
      ASSERT_EQ(sys->removeTapDevice(kTap), AudioError::ok);
    }
    ASSERT_EQ(sys->createTapDevice(kTap, "Quillary", 16), AudioError::ok);
    if (labels) {
      AudioChannelLayout layout;
      layout.labels = *labels;
      ASSERT_EQ(sys->setPreferredLayout(tapID(), AudioScope::output, layout), AudioError::ok);
    }
  }

  AudioDeviceId tapID() { return sys->deviceForUID(kTap).value_or(0); }

  void play() {
    engine = RealAudioEngine::make();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    const auto error = startAndWait(*engine, loop, sinkAStereo());
    ASSERT_EQ(error, std::nullopt) << error->localizedDescription();
  }

  // Plays the tone into the tap and records the sink until the tone is heard there: the peak of
  // its left channel. Each recording holds half a second from the moment its recorder is linked
  // and carries samples (the file grows only then), and the player keeps playing across them, so
  // a loaded machine that takes seconds to link either stream costs time, not the verdict.
  float heardOnTheSink(double withinSeconds = 20) {
    const auto recording = dir / "sink.wav";
    Child player({"pw-play", "--target", kTap, (dir / "tone.wav").string()});
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(withinSeconds);
    float peak = 0;
    while (peak <= kHeard && std::chrono::steady_clock::now() < end) {
      std::filesystem::remove(recording);
      Child recorder(sinkRecorder(kSink, 2, recording));
      const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      const bool held = pollUntil([&] { return recordingsHold({recording}, 2, 0.5); }, std::max(left, 0.0));
      recorder.stop();
      if (!held) break;
      peak = peaks(recording, 2)[0];
    }
    player.stop();
    return peak;
  }

  static constexpr float kHeard = 0.05f;
  TempDir dir;
  RunLoop loop;
  std::shared_ptr<AudioSystem> sys;
  std::shared_ptr<RealAudioEngine> engine;
  std::vector<std::string> notices;
};

TEST_F(DISABLED_TapLayoutPipeWire, APickWhilePlayingIsDeclaredAndTheArrayHearsTheNewTapAtOnce) {
  makeTap();
  play();
  ASSERT_GT(heardOnTheSink(), kHeard) << "the array does not play the tap before the pick";

  engine->setTapLayout(TapLayout::atmos916);
  // The tone is heard again after the write, with the array still running (a restart of the
  // array would end the engine's run and raise a notice checked below).
  EXPECT_GT(heardOnTheSink(), kHeard);
  const TapLayoutReport report = engine->tapLayoutReport();
  EXPECT_EQ(report.outcome, TapLayoutReport::Outcome::declared) << report.line();
  EXPECT_EQ(Settings::standard().stringValue("tap.layout.written"), std::optional<std::string>("9.1.6"));
  const auto shown = sys->preferredLayout(tapID(), AudioScope::output);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->labels, *declaredLabels(TapLayout::atmos916, 16));
  // Making the tap again moves no clock the user is told about.
  loop.runUntil([] { return false; }, 1.0);
  for (const auto& n : notices) EXPECT_EQ(n.find("array clock"), std::string::npos) << n;
}

TEST_F(DISABLED_TapLayoutPipeWire, ATapMadeWithTheLayoutWeWroteIsDeclaredWithoutAWrite) {
  makeTap(*declaredLabels(TapLayout::atmos916, 16));
  Settings::standard().setString("tap.layout.written", "9.1.6");  // as an earlier start left it
  play();
  const TapLayoutReport report = engine->tapLayoutReport();
  EXPECT_EQ(report.outcome, TapLayoutReport::Outcome::declared) << report.line();
  EXPECT_TRUE(report.ours);
  EXPECT_EQ(report.writeOK, std::nullopt) << report.line();
}

}  // namespace
