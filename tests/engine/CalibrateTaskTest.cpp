// The Calibrate task with the computer's microphone on the simulated room: measured arrivals
// and level trims stored with the date and source, the fallback to reported latencies (no
// permission, a measurement that times out), cancels during the measurement, after the commit
// (rolled back) and during apply (kept), a failure after the commit (rolled back), a muted
// speaker, and the later chirp of a slow output.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "TaskTestSupport.hpp"
#include "engine/EngineSelection.hpp"

namespace {

constexpr double kCalibrateTick = 1.6 / 40;  // five stages

class CalibrateTask : public TaskEngineTest {
 protected:
  void SetUp() override {
    TaskEngineTest::SetUp();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }
  // Runs Calibrate; cancels once the named stage has begun (the measurement once it has run a
  // while).
  std::optional<std::string> calibrate(const EngineState& state, const std::string& cancelAt = "",
                                       bool freezeArray = false) {
    bool cancelled = false;
    return runDriven(
        TaskKind::cal, state, kCalibrateTick,
        [&] {
          if (cancelled || cancelAt.empty() || reports.empty() || reports.back().second != cancelAt) return;
          if (cancelAt == "Playing chirps (quiet)\u2026" && sim->cyclesRun() < 40) return;
          engine->cancelTask();
          cancelled = true;
        },
        freezeArray);
  }
  // An earlier calibration, in memory and stored, and the speaker set's stored sync trims.
  void seedEarlier(const EngineState& state) {
    const std::map<std::string, double> arrival{{"old", 7}}, margin{{"old", 75}}, level{{"old", -1}};
    RealAudioEngine::saveDoubleMap(arrival, "cal.arrivalMs");
    RealAudioEngine::saveDoubleMap(margin, "cal.arrivalMarginMs");
    RealAudioEngine::saveDoubleMap(level, "cal.levelDB");
    engine->setCalibrationForTesting(arrival, margin);
    engine->setCalLevelsForTesting(level);
    Settings::standard().setDate("cal.date", 1.6e9);
    Settings::standard().setString("cal.source", "phone");
    Settings::standard().setString("cal.sourceName", "Pixel");
    RealAudioEngine::saveDoubleMap({{"x", 4}}, trimsKey(state));
  }
  static std::string trimsKey(const EngineState& state) {
    return "sync.trims." + EngineSelection::routedSetSignature(EngineSelection::routedDevices(state));
  }
  void expectEarlierKept(const EngineState& state) {
    EXPECT_EQ(engine->calArrivalMsForTesting(), (std::map<std::string, double>{{"old", 7}}));
    EXPECT_EQ(engine->calLevelDBForTesting(), (std::map<std::string, double>{{"old", -1}}));
    EXPECT_EQ(RealAudioEngine::loadDoubleMap("cal.arrivalMs"), (std::map<std::string, double>{{"old", 7}}));
    EXPECT_EQ(RealAudioEngine::loadDoubleMap(trimsKey(state)), (std::map<std::string, double>{{"x", 4}}));
  }

  std::vector<std::string> notices;
};

}  // namespace

TEST_F(CalibrateTask, MicrophoneRunStoresRelativeArrivalsDateAndSource) {
  const auto state = threeSpeakers();
  RealAudioEngine::saveDoubleMap({{"x", 4}}, trimsKey(state));
  // Played and stopped first: the stop forgets the set's signature, the task still clears its trims.
  ASSERT_EQ(start(state), std::nullopt);
  engine->stop();
  settle();
  ASSERT_TRUE(Settings::standard().contains(trimsKey(state)));
  ASSERT_EQ(calibrate(state), std::nullopt);
  const auto arrivals = RealAudioEngine::loadDoubleMap("cal.arrivalMs");
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_NEAR(arrivals.at(SimAudioSystem::kUSBUID), 0, 0.1);
  EXPECT_NEAR(arrivals.at(SimAudioSystem::kSoundbarUID), 10, 0.1);
  EXPECT_NEAR(arrivals.at(SimAudioSystem::kSpeakerUID), 3, 0.1);
  EXPECT_EQ(engine->calArrivalMsForTesting(), arrivals);
  EXPECT_TRUE(Settings::standard().dateValue("cal.date"));
  EXPECT_EQ(Settings::standard().stringValue("cal.source"), "mac");
  EXPECT_FALSE(Settings::standard().contains(trimsKey(state)));  // the set's stored trims are cleared
  ASSERT_FALSE(notices.empty());
  const std::string& text = notices.back();
  EXPECT_TRUE(text == "Measured arrivals: 0 ms / 10 ms / 3 ms; levels matched." ||
              text == "Measured arrivals: 0 ms / 10 ms / 3 ms; room too noisy for level matching.")
      << text;
  EXPECT_FALSE(engine->calLevelDBForTesting().count(SimAudioSystem::kSpeakerUID));
}

TEST_F(CalibrateTask, NoMicrophonePermissionAlignsFromReportedLatencies) {
  const auto state = threeSpeakers();
  seedEarlier(state);
  sim->setCaptureAccess(SimCaptureAccess::denied);
  ASSERT_EQ(calibrate(state), std::nullopt);
  EXPECT_EQ(notices.back(), "Aligned from reported latencies \u2014 microphone permission is off (Settings \u2192 "
                            "Privacy & Security \u2192 Microphone).");
  EXPECT_TRUE(RealAudioEngine::loadDoubleMap("cal.arrivalMs").empty());
  EXPECT_TRUE(Settings::standard().contains("cal.arrivalMs"));
  EXPECT_TRUE(RealAudioEngine::loadDoubleMap("cal.levelDB").empty());
  EXPECT_TRUE(engine->calArrivalMsForTesting().empty());
  EXPECT_EQ(Settings::standard().dateValue("cal.date"), 1.6e9);  // left alone
}

TEST_F(CalibrateTask, TimedOutMeasurementCompletesFromReportedLatencies) {
  const auto state = threeSpeakers();
  seedEarlier(state);
  ASSERT_EQ(calibrate(state, "", /*freezeArray=*/true), std::nullopt);
  // The failure sentence ends with its own full stop; the notice adds one (kept as composed).
  EXPECT_EQ(notices.back(), "Aligned from reported latencies \u2014 Measurement timed out \u2014 the aggregate isn't "
                            "pulling audio. Try Rebuild..");
  EXPECT_TRUE(engine->calArrivalMsForTesting().empty());
  EXPECT_TRUE(RealAudioEngine::loadDoubleMap("cal.arrivalMs").empty());
  EXPECT_EQ(Settings::standard().dateValue("cal.date"), 1.6e9);
  EXPECT_EQ(Settings::standard().stringValue("cal.source"), "phone");
  EXPECT_EQ(Settings::standard().stringValue("cal.sourceName"), "Pixel");
}

TEST_F(CalibrateTask, CancelDuringTheMeasurementKeepsTheEarlierCalibration) {
  const auto state = threeSpeakers();
  seedEarlier(state);
  EXPECT_EQ(calibrate(state, "Playing chirps (quiet)\u2026"), "Canceled.");
  expectEarlierKept(state);
}

TEST_F(CalibrateTask, CancelAfterTheCommitRollsTheFiguresAndTrimsBack) {
  const auto state = threeSpeakers();
  seedEarlier(state);
  EXPECT_EQ(calibrate(state, "Analyzing arrivals\u2026"), "Canceled.");
  expectEarlierKept(state);
  EXPECT_EQ(Settings::standard().dateValue("cal.date"), 1.6e9);
}

TEST_F(CalibrateTask, FailureAfterTheCommitRollsTheFiguresAndTrimsBack) {
  // A control run from a phone: the computer's microphone commits its arrivals, then the
  // phone's upload is too short to read.
  const auto state = threeSpeakers();
  seedEarlier(state);
  auto phone = std::make_shared<RemoteCalSession>("net:phone", "Pixel", true, std::nullopt, 48000);
  ASSERT_TRUE(phone->deliver(std::vector<float>(100), 48000));
  engine->armRemoteCal(phone);
  EXPECT_EQ(runDriven(TaskKind::cal, state, 1.6 / 56), "The phone's recording was empty. Nothing changed.");
  expectEarlierKept(state);
  EXPECT_TRUE(std::any_of(reports.begin(), reports.end(),
                          [](const auto& r) { return r.second == "Analyzing arrivals\u2026"; }));
}

TEST_F(CalibrateTask, CancelDuringApplyKeepsTheAppliedCalibration) {
  const auto state = threeSpeakers();
  seedEarlier(state);
  EXPECT_EQ(calibrate(state, "Applying alignment\u2026"), "Canceled.");
  const auto stored = RealAudioEngine::loadDoubleMap("cal.arrivalMs");
  EXPECT_EQ(stored.size(), 4u);  // the earlier node figure stays beside the three new ones
  EXPECT_EQ(engine->calArrivalMsForTesting(), stored);
  EXPECT_NEAR(stored.at(SimAudioSystem::kSoundbarUID), 10, 0.1);
}

TEST_F(CalibrateTask, MutedSpeakerFailsBeforeAnythingIsCommitted) {
  room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, {}}, {SimAudioSystem::kSoundbarUID, 0, 0.0f, 576, 0, {}}});
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice(SimAudioSystem::kSoundbarUID)};
  seedEarlier(state);
  EXPECT_EQ(calibrate(state), "Chirp not heard from a speaker (low correlation) \u2014 is one muted, or the room noisy? "
                              "Nothing changed.");
  expectEarlierKept(state);
}

TEST_F(CalibrateTask, SlowOutputChirpsOnePointTwoSecondsLater) {
  room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, {}}, {SimAudioSystem::kSoundbarUID, 0, 0.5f, 96, 0, {}}});
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice(SimAudioSystem::kSoundbarUID)};
  auto gapSeconds = [&] {
    EXPECT_TRUE(sim->startCapture(SimAudioSystem::kSoundbarUID, 48000 * 6));
    EXPECT_TRUE(sim->startCapture(SimAudioSystem::kUSBUID, 48000 * 6));
    EXPECT_EQ(calibrate(state), std::nullopt);
    auto first = [&](const char* uid) {
      auto c = sim->capture(uid);
      for (uint32_t f = 0; c && f < c->frames; ++f) {
        if (std::abs(c->at(f, 0)) > 1e-7f) return double(f);
      }
      return -1.0;
    };
    return (first(SimAudioSystem::kSoundbarUID) - first(SimAudioSystem::kUSBUID)) / 48000.0;
  };
  // The soundbar reports 40 ms, then 41 ms: at 41 its chirp comes 1.2 s later after the USB one.
  ASSERT_TRUE(sim->setDeviceLatency(SimAudioSystem::kSoundbarUID, 1920, 0));
  const double at40 = gapSeconds();
  ASSERT_TRUE(sim->setDeviceLatency(SimAudioSystem::kSoundbarUID, 1968, 0));
  const double at41 = gapSeconds();
  EXPECT_NEAR(at41 - at40, 1.2, 1e-3);
}
