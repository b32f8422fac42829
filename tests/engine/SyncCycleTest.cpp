// One sync cycle of a started engine on the simulated audio system (the microphone captures while
// the test drives the simulated clock): the statuses of a cycle without alignment, the debug
// file, and the restore of the stored trims of a routed set.
#include <algorithm>

#include "SyncTestSupport.hpp"

namespace {

class SyncCycle : public SyncCycleTestBase {
 protected:
  static std::string signature(std::vector<std::string> uids) {
    std::sort(uids.begin(), uids.end());
    std::string s;
    for (size_t i = 0; i < uids.size(); ++i) s += (i ? "|" : "") + uids[i];
    return s;
  }
};

TEST_F(SyncCycle, OneRoutedSpeakerHasNothingToAlign) {
  startWith({SimAudioSystem::kSpeakerUID});
  cycle();
  EXPECT_EQ(engine->syncStatus(), "single speaker \u2014 nothing to align");
  const std::string text = debugFile();
  EXPECT_EQ(text.substr(text.size() - 13), "measured 0/1\n") << text;
}

TEST_F(SyncCycle, FailingCaptureSaysMicUnavailable) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  ASSERT_TRUE(sim->failDevice(SimAudioSystem::kMicrophoneUID));
  cycle();
  EXPECT_EQ(engine->syncStatus(), "mic unavailable");
}

TEST_F(SyncCycle, StoredTrimsOfTheSetAreRestoredShiftedAndRebuiltOnce) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  struct Case {
    std::map<std::string, double> stored;
    std::map<std::string, double> restored;
  };
  const Case cases[] = {
      {{{a, 12}, {b, 5}}, {{a, 7}, {b, 0}}},
      {{{a, 12}}, {{a, 12}}},                     // b counts as 0: no shift
      {{{a, 900}, {b, -4}}, {{a, 700}, {b, 0}}},  // clamped to 0 ... 700 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.begin()->second);
    RealAudioEngine::saveDoubleMap(c.stored, "sync.trims." + signature({a, b}));
    startWith({a, b});
    // Nothing heard: no pilot level or trim changes of their own.
    engine->setSyncMeasureStubForTesting([] { return RealAudioEngine::SyncHeard{}; });
    const int before = engine->syncBookForTesting().rebuilds;
    cycle();
    EXPECT_EQ(engine->syncTrimMsForTesting(), c.restored);
    EXPECT_EQ(engine->syncBookForTesting().rebuilds, before + 1);
    // Known set: nothing restored again, no rebuild.
    cycle();
    EXPECT_EQ(engine->syncBookForTesting().rebuilds, before + 1);
    engine->stop();
    manualMain.drain();
  }
}

TEST_F(SyncCycle, StopDuringTheCaptureDropsTheCycle) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  bool measured = false;
  engine->setSyncMeasureStubForTesting([&] {
    measured = true;
    return RealAudioEngine::SyncHeard{};
  });
  cycle([&] {
    engine->stop();
    manualMain.drain();
  });
  EXPECT_FALSE(measured);
  EXPECT_EQ(engine->syncStatus(), "off");
}

TEST_F(SyncCycle, UnheardSpeakersRetry) {
  startWith({SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID});
  cycle();
  EXPECT_EQ(engine->syncStatus(), "a speaker wasn't heard \u2014 retrying\u2026");
  const std::string text = debugFile();
  EXPECT_NE(text.find("d0 n"), std::string::npos) << text;  // the pilot searches' traces
  EXPECT_EQ(text.substr(text.size() - 13), "measured 0/2\n") << text;
}

// Aligning cycles with the measurement and the corrections stood in for.
TEST_F(SyncCycle, AligningStatusesNoticeAndHolding) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWith({a, b});
  std::vector<std::string> notices;
  engine->setOnNotice([&](const std::string& text) { notices.push_back(text); });
  RealAudioEngine::SyncHeard heard;
  heard.heard = {{a, 10}, {b, 12.5}};
  heard.measured = 2;
  heard.keptViaPilot = 2;
  engine->setSyncMeasureStubForTesting([&] { return heard; });
  std::optional<RealAudioEngine::SyncAlignOutcome> outcome;
  engine->setSyncCorrectStubForTesting([&] { return outcome; });
  const std::string note = RealAudioEngine::syncNote(0, 2, 2, 2, 0, 0, 12.5, 0);

  // No outcome yet: the status is left as it was.
  cycle();
  EXPECT_EQ(engine->syncStatus(), "listening\u2026");

  const int rebuilds = engine->syncBookForTesting().rebuilds;
  outcome = RealAudioEngine::SyncAlignOutcome{true, false, 3.4};
  cycle();
  EXPECT_EQ(engine->syncStatus(), "correcting 3 ms\u2026" + note);
  EXPECT_EQ(engine->syncBookForTesting().rebuilds, rebuilds + 1);

  outcome = RealAudioEngine::SyncAlignOutcome{false, false, 0.004};
  cycle();
  const std::string locked = "locked \u00b10.01 ms" + note;
  EXPECT_EQ(engine->syncStatus(), locked);
  EXPECT_TRUE(notices.empty());
  cycle();  // the second locked cycle raises the notice, once
  cycle();
  EXPECT_EQ(notices, std::vector<std::string>{"Sync locked \u00b10.1 ms across the array."});

  outcome = RealAudioEngine::SyncAlignOutcome{false, true, 2.6};
  cycle();
  EXPECT_EQ(engine->syncStatus(), "drift 3 ms \u2014 confirming\u2026" + note);
  EXPECT_EQ(engine->syncBookForTesting().rebuilds, rebuilds + 2);  // the new velocities

  // A speaker goes unheard: the last locked sentence holds for two cycles, then a retry.
  heard.heard.erase(b);
  cycle();
  EXPECT_EQ(engine->syncStatus(), locked + " \u00b7 holding");
  cycle();
  EXPECT_EQ(engine->syncStatus(), locked + " \u00b7 holding");
  cycle();
  EXPECT_EQ(engine->syncStatus(), "a speaker wasn't heard \u2014 retrying\u2026");
  // The correction allowed another notice, but not within 120 s of the last one.
  heard.heard[b] = 12.5;
  outcome = RealAudioEngine::SyncAlignOutcome{true, false, 5};
  cycle();
  outcome = RealAudioEngine::SyncAlignOutcome{false, false, 0.5};
  cycle();
  cycle();
  EXPECT_EQ(notices.size(), 1u);
  clock.advance(121);
  outcome = RealAudioEngine::SyncAlignOutcome{true, false, 5};
  cycle();
  outcome = RealAudioEngine::SyncAlignOutcome{false, false, 0.5};
  cycle();
  cycle();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1], "Sync locked \u00b10.5 ms across the array.");
}

}  // namespace
