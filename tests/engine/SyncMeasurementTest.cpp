// The measurement of a sync cycle on the simulated audio system, whose microphone hears the room:
// the pilot path, the content path with its corroboration, shared content, clock skew from a
// ramping delay, and the Bluetooth carrier. The corrections are stood in for (no outcome), so
// the trims stay as they are and the measured lags can be compared across cycles.
#include <regex>

#include "SyncTestSupport.hpp"

namespace {

class SyncMeasurement : public SyncCycleTestBase {
 protected:
  struct Speaker {
    std::string uid;
    double delayMs = 0;
    double lowpassHz = 0;
    std::vector<Role> roles{Role::L};
  };
  // Room noise (amplitude) hides what the low-passes leave of a pilot.
  void startWithRoom(const std::vector<Speaker>& speakers, float noise = 0) {
    EngineState state;
    for (const auto& s : speakers) state.devices.push_back(routedDevice(s.uid, s.roles));
    state.syncTracking = true;
    startWithState(state);
    SimRoom room = roomOf(speakers);
    room.noiseAmplitude = noise;
    ASSERT_TRUE(sim->setRoom(SimAudioSystem::kMicrophoneUID, room));
    engine->setSyncCorrectStubForTesting([] { return std::nullopt; });
  }
  static SimRoom roomOf(const std::vector<Speaker>& speakers) {
    SimRoom room;
    for (const auto& s : speakers) room.paths.push_back({s.uid, 0, 1.f, uint32_t(s.delayMs * 48), s.lowpassHz});
    return room;
  }
  // The lag of the slot's PILOT line; none without one.
  static std::optional<double> pilotLagOf(const std::string& text, int slot) {
    std::smatch m;
    const std::regex line("d" + std::to_string(slot) + ": PILOT lag ([-0-9.]+) ms");
    if (!std::regex_search(text, m, line)) return std::nullopt;
    return std::stod(m[1]);
  }
  bool contains(const std::string& text) { return debugFile().find(text) != std::string::npos; }
  bool endsWith(const std::string& tail) {
    const std::string text = debugFile();
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
  }
};

// The speakers' own output paths differ (the engine aligns them); the room's 30 ms must show
// whole in the difference of their lags.
TEST_F(SyncMeasurement, TwoSpeakersAreMeasuredViaPilotWithTheirRoomDelays) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWithRoom({{a, 0}, {b, 0}});
  sim->runCycles(200);
  auto difference = [&] {
    const std::string text = debugFile();
    const auto d0 = pilotLagOf(text, 0), d1 = pilotLagOf(text, 1);
    EXPECT_TRUE(d0 && d1) << text;
    return d0 && d1 ? *d1 - *d0 : 0.0;
  };
  cycle();
  cycle();
  const double base = difference();
  ASSERT_TRUE(sim->setRoomPathDelay(SimAudioSystem::kMicrophoneUID, 1, 30 * 48));
  cycle();
  cycle();
  EXPECT_NEAR(difference() - base, 30.0, 0.3) << debugFile();
  // A speaker whose pilot came in one burst waits for the next cycle; within a few cycles both
  // are measured together.
  for (int i = 0; i < 8 && !endsWith("measured 2/2\n"); ++i) cycle();
  EXPECT_TRUE(endsWith("measured 2/2\n")) << debugFile();
  const auto state = engine->syncMeasureStateForTesting();
  EXPECT_EQ(state.lastSyncVia.at(a), "pilot");
  EXPECT_EQ(state.lastSyncVia.at(b), "pilot");
}

// Behind a low-pass the pilot is not heard: the content path takes over from the third cycle and
// measures the speaker once three content lags agree.
TEST_F(SyncMeasurement, UnheardPilotFallsBackToCorroboratedContent) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWithRoom({{a, 0, 0, {Role::L}}, {b, 10, 2000, {Role::R}}}, 0.005f);
  playProgramme(*sim);
  sim->runCycles(200);
  for (int n = 1; n <= 2; ++n) {
    cycle();
    EXPECT_FALSE(contains("d1: PILOT")) << debugFile();
    EXPECT_FALSE(contains("d1: content")) << debugFile();
  }
  for (int n = 1; n <= 2; ++n) {
    cycle();
    EXPECT_TRUE(contains("d1: content ")) << debugFile();
    EXPECT_TRUE(contains("held for corroboration (" + std::to_string(n) + "/3)")) << debugFile();
    EXPECT_FALSE(engine->syncMeasureStateForTesting().lastSyncVia.count(b));
  }
  cycle();
  EXPECT_FALSE(contains("d1: content")) << debugFile();
  EXPECT_EQ(engine->syncMeasureStateForTesting().lastSyncVia[b], "content") << debugFile();
  EXPECT_EQ(engine->syncMeasureStateForTesting().pilotFails[b], 5);
}

// Two speakers given the same programme cannot be told apart by content: measured, but not kept.
TEST_F(SyncMeasurement, SpeakersSharingContentAreNotKept) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWithRoom({{a, 0, 2000}, {b, 0, 2000}}, 0.005f);
  playProgramme(*sim);
  sim->runCycles(200);
  for (int n = 0; n < 5; ++n) cycle();
  EXPECT_TRUE(endsWith("measured 2/2\n")) << debugFile();
  const auto via = engine->syncMeasureStateForTesting().lastSyncVia;
  EXPECT_EQ(via, (std::map<std::string, std::string>{{a, "content"}, {b, "content"}}));
  EXPECT_EQ(engine->syncStatus(), "shared content \u2014 can't verify sync");
}

// A delay growing 0.02 ms per second reads as a skew of +20 ppm; a jump of more than 6 ms
// against the prediction starts the history again.
TEST_F(SyncMeasurement, DelayRampGivesTheSkewAndAJumpResetsIt) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kUSBUID;
  startWithRoom({{a, 0}, {b, 20}});
  ASSERT_TRUE(sim->setRoomPathDelay(SimAudioSystem::kMicrophoneUID, 1, 20 * 48, 0.02));
  const uint64_t rampFrom = sim->cyclesRun();
  sim->runCycles(200);
  std::optional<double> skew;
  const std::regex line("USB-DAC- skew ([-+0-9.]+) ms/s \\(([-+0-9]+) ppm\\)");
  for (int n = 0; n < 12; ++n) {
    cycle();
    std::smatch m;
    const std::string text = debugFile();
    if (std::regex_search(text, m, line)) skew = std::stod(m[1]);
  }
  ASSERT_TRUE(skew) << debugFile();
  EXPECT_NEAR(*skew, 0.020, 0.004) << debugFile();
  auto state = engine->syncMeasureStateForTesting();
  EXPECT_GE(state.lagHistory[b], 4u);
  ASSERT_TRUE(state.clockSkew.count(b));

  // 10 ms more than the ramp has reached, held there.
  const double rampedMs = 20 + 0.02 * double(sim->cyclesRun() - rampFrom) * 512 / 48000;
  ASSERT_TRUE(sim->setRoomPathDelay(SimAudioSystem::kMicrophoneUID, 1, uint32_t((rampedMs + 10) * 48)));
  for (int n = 0; n < 6 && engine->syncMeasureStateForTesting().lagHistory[b] > 1; ++n) cycle();
  state = engine->syncMeasureStateForTesting();
  EXPECT_EQ(state.lagHistory[b], 1u) << debugFile();
}

// A Bluetooth speaker plays its pilot on 17.8 kHz; it is found there, in its own band.
TEST_F(SyncMeasurement, BluetoothSpeakerIsFoundOnItsOwnCarrier) {
  const std::string a = SimAudioSystem::kSpeakerUID, b = SimAudioSystem::kBluetoothUID;
  startWithRoom({{a, 0}, {b, 0}});
  EXPECT_EQ(engine->pilotCarriersForTesting()[b], 17800.0);
  sim->runCycles(200);
  for (int n = 0; n < 4 && !endsWith("measured 2/2\n"); ++n) cycle();
  EXPECT_TRUE(contains("d1: PILOT lag")) << debugFile();
  EXPECT_EQ(engine->syncMeasureStateForTesting().lastSyncVia[b], "pilot");
}

}  // namespace
