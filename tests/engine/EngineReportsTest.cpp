// The real engine's notices, reports and switches, and its default-output guard, on the
// simulated audio system with a main loop and a manual clock for the guard's one-second gap.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "EngineTestSupport.hpp"

namespace {

constexpr char kGuardNotice[] =
    "System output changed \u2014 kept audio routed to the array. Press Stop first if you want to switch away.";

class EngineFixture : public SimEngineTest {
 protected:
  void arrange() override { state.devices = {routedDevice(SimAudioSystem::kSpeakerUID)}; }
  void SetUp() override {
    SimEngineTest::SetUp();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }
  void start() {
    auto error = SimEngineTest::start(state);
    ASSERT_EQ(error, std::nullopt) << error->localizedDescription();
  }
  AudioDeviceId idOf(const char* uid) { return *sim->deviceForUID(uid); }
  std::optional<AudioDeviceId> defaultOutput() { return sim->defaultOutputDevice(); }

  std::vector<std::string> notices;
  EngineState state;
};

using OutputGuard = EngineFixture;
using EngineReports = EngineFixture;

}  // namespace

TEST_F(OutputGuard, PutsTheTapBackOnceASecondAndNotAfterStop) {
  // The look again after a change inside the gap waits on a clock this test never moves (its
  // own test is DefaultGuardSecondChange).
  engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); },
                              [](double, std::function<void()>) {}, {}});
  const size_t before = sim->listenerCount();
  start();
  // The guard's listener and the watchers' (four on the output, three on the array device, one
  // on the tap for a path that feeds the array back into itself).
  const size_t once = sim->listenerCount();
  EXPECT_EQ(once, before + 1 + 8);
  start();  // a second start without a stop registers no second listener
  EXPECT_EQ(sim->listenerCount(), once);
  const AudioDeviceId tap = idOf(SimAudioSystem::kTapUID);
  ASSERT_EQ(defaultOutput(), tap);
  settle();
  notices.clear();

  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
  settle();
  EXPECT_EQ(defaultOutput(), tap);
  EXPECT_EQ(notices, std::vector<std::string>{kGuardNotice});  // the guard's own write lands on the tap: no second

  clock.advance(0.5);  // a second change within 1 s is left alone
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kSpeakerUID));
  settle();
  EXPECT_EQ(defaultOutput(), idOf(SimAudioSystem::kSpeakerUID));
  EXPECT_EQ(notices.size(), 1u);

  // Later, a refused write leaves the sound away: the user is told where it plays, and the next
  // change tries again.
  clock.advance(2);
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
  sim->setDefaultOutputRefusal(-5);
  settle();
  EXPECT_EQ(defaultOutput(), idOf(SimAudioSystem::kUSBUID));
  ASSERT_EQ(notices.size(), 2u);
  const std::string usb = sim->deviceName(idOf(SimAudioSystem::kUSBUID)).value_or("");
  EXPECT_NE(notices[1].find("\u201C" + usb + "\u201D and could not be put back"), std::string::npos) << notices[1];
  sim->setDefaultOutputRefusal(AudioError::ok);
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kSpeakerUID));
  settle();
  EXPECT_EQ(defaultOutput(), tap);
  EXPECT_EQ(notices.size(), 3u);

  engine->stop();
  EXPECT_EQ(sim->listenerCount(), before);
  clock.advance(2);
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
  settle();
  EXPECT_EQ(defaultOutput(), idOf(SimAudioSystem::kUSBUID));
  EXPECT_EQ(notices.size(), 3u);
}

TEST_F(EngineReports, NoticesReachACallbackSetBeforeTheirJobRunsInOrder) {
  // An old room-EQ file: its notice comes once per engine.
  std::filesystem::create_directories(dir / "desktop" / "speaker");
  std::ofstream(dir / "desktop" / "speaker" / "speaker_eq.json") << R"({"mac": [[1, 0, 0, 1, 0, 0]]})";
  engine->setOnNotice(nullptr);
  bool finished = false;
  engine->start(state, [&](std::optional<EngineError>) { finished = true; });
  // Wait without running the main loop: the notice is queued while no callback is set.
  for (int i = 0; i < 2000 && !engine->isRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(engine->isRunning());
  engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  engine->notifyNamedForTesting("Gone-Device-With-A-Long-Uid", [](const std::string& name) { return name + " left"; });
  engine->notifyNamedForTesting(SimAudioSystem::kUSBUID, [](const std::string& name) { return name + " stayed"; });
  ASSERT_TRUE(loop.runUntil([&] { return finished; }, 20.0));
  settle();
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "The old twk.py room EQ no longer auto-applies (it was measured for a different setup and cut "
                         "the built-in speakers \u22484 dB). Run Tune to measure this room.",
                         "Gone-Device- left", "USB Audio DAC stayed"}));
  engine->stop();
  start();  // once per engine
  settle();
  EXPECT_EQ(notices.size(), 3u);
  engine->stop();
}

TEST_F(EngineReports, ReportsWithAndWithoutAPlan) {
  EXPECT_EQ(engine->sourceMode(), "stereo 2.0 \u2192 upmix");
  EXPECT_EQ(engine->levelerRideDB(), 0);
  EXPECT_TRUE(engine->activeFolds().empty());
  EXPECT_TRUE(engine->playingReport(SimAudioSystem::kSpeakerUID, false).empty());
  EXPECT_EQ(engine->limiterReductionDB(SimAudioSystem::kSpeakerUID), 0);
  EXPECT_EQ(engine->latencyProvenance("net:den"), "est");
  EXPECT_EQ(engine->latencyProvenance(SimAudioSystem::kSpeakerUID), "est");
  EXPECT_FALSE(engine->capability(SimAudioSystem::kSpeakerUID));
  EXPECT_FALSE(engine->b31OutsideLoopLive());
  EXPECT_FALSE(engine->layoutRenderLive());

  start();
  EXPECT_FALSE(engine->playingReport(SimAudioSystem::kSpeakerUID, false).empty());
  auto plan = engine->core().currentPlan();
  ASSERT_TRUE(plan);
  std::shared_ptr<DeviceEngineState> speakerState;
  for (const auto& d : plan->devices) {
    if (d.uid == SimAudioSystem::kSpeakerUID) speakerState = d.state;
  }
  ASSERT_TRUE(speakerState);
  struct Case {
    float gain;
    double db;
  };
  for (const Case& c : {Case{0.5f, 6.0206}, Case{0.f, 80}, Case{1.f, 0}, Case{1.5f, 0}}) {
    speakerState->limGain.store(c.gain);
    EXPECT_NEAR(engine->limiterReductionDB(SimAudioSystem::kSpeakerUID), c.db, 1e-3) << c.gain;
  }
  engine->setB31OutsideLoop(true);
  EXPECT_TRUE(engine->b31OutsideLoop());
  EXPECT_TRUE(engine->core().currentFront()->bus.b31OutsideLoop());

  // The scene is read only while playing, even with a front end still installed.
  engine->stop();
  EXPECT_TRUE(engine->core().currentFront());
  EXPECT_FALSE(engine->sceneSnapshot());
}

TEST_F(EngineReports, LayoutSwitchRebuildsOnlyOnAChange) {
  start();
  auto first = engine->core().currentPlan();
  engine->setLayoutRenderOn(false);  // its current value: no rebuild
  EXPECT_EQ(engine->core().currentPlan(), first);
  engine->setLayoutRenderOn(true);
  EXPECT_TRUE(engine->layoutRenderOn());
  auto second = engine->core().currentPlan();
  EXPECT_NE(second, first);
  engine->setLayoutRenderOn(false);
  EXPECT_NE(engine->core().currentPlan(), second);
  engine->stop();
}

TEST_F(EngineReports, LevelerDebugLinesReachStandardErrorOnlyWithTheSwitch) {
  start();
  EXPECT_FALSE(engine->core().currentFront()->debugRing);
  engine->stop();

  engine.reset();
  setenv("DRC_DEBUG", "", 1);  // present, whatever its value
  engine = RealAudioEngine::make();
  unsetenv("DRC_DEBUG");  // read once, at construction
  start();
  ASSERT_TRUE(engine->core().currentFront()->debugRing);
  testing::internal::CaptureStderr();
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(440, 0.2f));
  sim->runCycles(20);
  settle(0.4);  // the drain timer
  engine->stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("drc: "), std::string::npos) << err;
  EXPECT_NE(err.find("drc: 0 lines dropped"), std::string::npos) << err;
}

// On the PipeWire fixture's daemon (run by its own registration with the fixture): the array
// plays over the tap and "Test Sink A"; another program making "Test Sink A" the configured
// default brings the tap back as the effective default, with one notice.
TEST(DISABLED_OutputGuardPipeWire, AnotherProgramsDefaultChangeIsPutBack) {
  TempDir dir;
  Settings::setStandard(Settings::inMemory());
  setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  RunLoop loop;
  MainLoop::setMain(&loop);
  auto choice = makeAudioSystem("pipewire");
  ASSERT_TRUE(choice.system) << choice.error;
  setSharedAudioSystem(choice.system);
  auto engine = RealAudioEngine::make();
  std::vector<std::string> notices;
  engine->setOnNotice([&](const std::string& text) { notices.push_back(text); });
  const auto error = startAndWait(*engine, loop, sinkAStereo());
  ASSERT_EQ(error, std::nullopt) << error->localizedDescription();
  ASSERT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>("QuillaryTap_UID"));
  loop.runUntil([] { return false; }, 1.2);  // past the guard's one-second gap
  notices.clear();

  ASSERT_EQ(std::system("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"test-sink-a\"}' >/dev/null"), 0);
  EXPECT_TRUE(loop.runUntil([&] { return !notices.empty(); }, 20.0)) << "no notice";
  EXPECT_TRUE(loop.runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>("QuillaryTap_UID"); }, 20.0));
  loop.runUntil([] { return false; }, 0.5);
  EXPECT_EQ(notices, std::vector<std::string>{kGuardNotice});
  engine->stop();
  engine.reset();
  setSharedAudioSystem(nullptr);
  NetNode::setHostsOverride(std::nullopt);
  unsetenv("QUILLARY_SUPPORT_DIR");
}
