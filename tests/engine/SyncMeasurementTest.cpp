// The measurement of a sync cycle on the simulated audio system, whose microphone hears the room:
// the pilot path of every speaker.
#include <regex>

#include "SyncTestSupport.hpp"

namespace {

class SyncMeasurement : public SyncCycleTestBase {
 protected:
  void startWithRoom(const std::vector<std::pair<std::string, double>>& delaysMs) {
    std::vector<std::string> uids;
    SimRoom room;
    for (const auto& [uid, ms] : delaysMs) {
      uids.push_back(uid);
      room.paths.push_back({uid, 0, 1.f, uint32_t(ms * 48), 0});
    }
    startWith(uids);
    ASSERT_TRUE(sim->setRoom(SimAudioSystem::kMicrophoneUID, room));
  }
  // The lag of the slot's PILOT line; none without one.
  static std::optional<double> pilotLagOf(const std::string& text, int slot) {
    std::smatch m;
    const std::regex line("d" + std::to_string(slot) + ": PILOT lag ([-0-9.]+) ms");
    if (!std::regex_search(text, m, line)) return std::nullopt;
    return std::stod(m[1]);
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
  SimRoom room;
  room.paths = {{a, 0, 1.f, 0, 0}, {b, 0, 1.f, 30 * 48, 0}};
  ASSERT_TRUE(sim->setRoom(SimAudioSystem::kMicrophoneUID, room));
  cycle();
  cycle();
  EXPECT_NEAR(difference() - base, 30.0, 0.3) << debugFile();
  // A speaker whose pilot came in one burst waits for the next cycle; within a few cycles both
  // are measured together.
  auto bothMeasured = [&] {
    const std::string text = debugFile();
    return text.size() >= 13 && text.substr(text.size() - 13) == "measured 2/2\n";
  };
  for (int i = 0; i < 4 && !bothMeasured(); ++i) cycle();
  EXPECT_TRUE(bothMeasured()) << debugFile();
}

}  // namespace
