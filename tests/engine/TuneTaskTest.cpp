// The Tune task end to end on the simulated audio system: two speakers in a room that colours
// them (a peak at 120 Hz on one, a dip at 2 kHz on the other) beside the computer's own
// speakers, the refusals, a muted speaker, and a two-channel speaker's stimuli.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "TaskTestSupport.hpp"
#include "measure/MeasureDSP.hpp"
#include "model/RoomEQLoader.hpp"

namespace {

// Works out to about 0.0667. Every run in this file goes through tune() and so uses this same
// step.
constexpr double kTuneTick = 1.6 / 24;

// Designs the peaking filter at 48 kHz and divides the row by its fourth value, a0. SimBiquad then
// takes only b0, b1, b2, a1 and a2, with a0 understood to be 1.
SimBiquad colour(double f0, double gainDB, double q) {
  const auto row = MeasureDSP::peakingRow(48000, f0, gainDB, q);
  return SimBiquad{row[0] / row[3], row[1] / row[3], row[2] / row[3], row[4] / row[3], row[5] / row[3]};
}

class TuneTask : public TaskEngineTest {
 protected:
  // The base SetUp runs first, since the callback is registered on the engine the base class
  // provides. Each notice is appended, so a test can also check that none was sent.
  void SetUp() override {
    TaskEngineTest::SetUp();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
  }
  std::optional<std::string> tune(const EngineState& state) { return runDriven(TaskKind::tun, state, kTuneTick); }
  // The latest notice, or an empty string when there was none: back() on an empty vector is
  // undefined, while an empty string simply fails the text checks.
  std::string summary() { return notices.empty() ? "" : notices.back(); }

  std::vector<std::string> notices;
};

EngineState request(std::vector<DeviceRenderState> devices) {
  EngineState state;
  state.devices = std::move(devices);
  return state;
}

}  // namespace

TEST_F(TuneTask, TwoSpeakersAndTheBuiltInOnesAreTunedAndApplied) {
  // The third value of each entry is the speaker's level (the muted test sets it to 0). The last
  // is its colouration, left empty for the built-in speakers.
  room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, 0, colour(120, 6, 4)},
        {SimAudioSystem::kSoundbarUID, 0, 0.5f, 240, 0, 0, colour(2000, -4, 2)},
        {SimAudioSystem::kSpeakerUID, 0, 0.3f, 20, 0, 0, {}}});
  const auto state = request({routedDevice(SimAudioSystem::kUSBUID), routedDevice(SimAudioSystem::kSoundbarUID),
                              routedDevice(SimAudioSystem::kSpeakerUID)});
  // nullopt means the task ended without a refusal or failure; otherwise tune() returns the
  // message shown to the user.
  ASSERT_EQ(tune(state), std::nullopt);
  const std::string text = summary();
  // rfind with position 0 can match only at the start, so this is a prefix check. The count is 2
  // although three devices are routed, because the built-in speakers are left out.
  EXPECT_EQ(text.rfind("Tuned 2 speakers (", 0), 0u) << text;
  EXPECT_NE(text.find(" correction filters) \u2014 Room EQ now applies them. Inter-speaker match "), std::string::npos);
  EXPECT_NE(text.find(" Built-in speakers skipped \u2014 the mic sits inside them, so their measurement is chassis, "
                      "not room."),
            std::string::npos);
  // The room-EQ file: both speakers' profiles and responses, version 2.
  std::ifstream in(RoomEQLoader::v2Path());
  const auto file = nlohmann::json::parse(in);
  EXPECT_EQ(file["version"], 2);
  for (const char* uid : {SimAudioSystem::kUSBUID, SimAudioSystem::kSoundbarUID}) {
    EXPECT_TRUE(file["profiles"].contains(uid)) << uid;
    EXPECT_TRUE(file["responses"].contains(uid)) << uid;
    // The response is stored per speaker as JSON text in raw bytes. It must parse to 120 entries,
    // and the ASSERT guards the dereference below it.
    auto prev = Settings::standard().dataValue(std::string("tune.prevResp.") + uid);
    ASSERT_TRUE(prev);
    EXPECT_EQ(nlohmann::json::parse(prev->begin(), prev->end()).size(), 120u);
    EXPECT_GT(engine->measurement(uid).eqSections, 0);  // in force at once
  }
  EXPECT_FALSE(file["profiles"].contains(SimAudioSystem::kSpeakerUID));
  auto caps = Settings::standard().dataValue("capability.map");
  ASSERT_TRUE(caps);
  const auto capJson = nlohmann::json::parse(caps->begin(), caps->end());
  EXPECT_EQ(capJson[SimAudioSystem::kUSBUID]["transport"], "usb");
  // The speaker with the room peak at 120 Hz: its fitted sections (all rows but the two shelves) cut there.
  auto usb = RoomEQLoader::loadV2Curve(SimAudioSystem::kUSBUID, RoomEQLoader::v2Path());
  ASSERT_TRUE(usb);
  std::vector<MeasureDSP::Row> fitted;
  // Written as i + 2 < size because size() - 2 would wrap for fewer than two rows. With seven rows
  // it copies rows 0 to 4 and leaves out the last two, the shelves.
  for (size_t i = 0; i + 2 < usb->rows.size(); ++i) fitted.emplace_back(usb->rows[i].begin(), usb->rows[i].end());
  // The bound proves that the fit cuts at the 6 dB peak, not how closely it matches it. Leaving
  // out the shelves keeps a broad tilt from passing for that cut.
  EXPECT_LT(MeasureDSP::rowsMagnitudeDB(fitted, 120, 48000), -1.0);
  // The array stays stopped, with a plan over the measurement layout.
  EXPECT_FALSE(engine->isRunning());
  EXPECT_TRUE(engine->core().currentPlan());
}

TEST_F(TuneTask, RefusalsBeforeAnythingPlays) {
  EXPECT_EQ(tune(request({routedDevice(SimAudioSystem::kSpeakerUID)})),
            "Only built-in speakers are routed \u2014 the mic sits inside them, so a sweep would measure the chassis, "
            "not the room. Nothing to tune.");
  // Cleared because the same fixture is about to run a second tune.
  doneCalls = 0;
  sim->setCaptureAccess(SimCaptureAccess::denied);
  EXPECT_EQ(tune(request({routedDevice(SimAudioSystem::kUSBUID)})),
            "Tune needs the microphone \u2014 microphone permission is off (Settings \u2192 Privacy & Security "
            "\u2192 Microphone).");
  EXPECT_FALSE(engine->lastLayout());  // nothing built
}

TEST_F(TuneTask, MutedSpeakerFailsAndNothingIsSaved) {
  // b0 and a0 are 1 and the rest 0, so this row passes sound unchanged. It only gives the file
  // something to hold before the run.
  RoomEQLoader::Row row{1, 0, 0, 1, 0, 0};
  ASSERT_TRUE(RoomEQLoader::saveV2({{"old", {row}}}, {}));
  // The file must already exist here, as last_write_time throws for a missing one. Comparing times
  // also catches a rewrite that leaves the contents the same.
  const auto before = std::filesystem::last_write_time(RoomEQLoader::v2Path());
  // Two marker bytes, an empty JSON object, that any save of the capability map would replace.
  Settings::standard().setData("capability.map", {'{', '}'});
  // Only the second speaker is silent. The first can be heard, so the checks below show that one
  // failed speaker keeps the results of both from being saved.
  room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, 0, {}}, {SimAudioSystem::kSoundbarUID, 0, 0.0f, 240, 0, {}}});
  EXPECT_EQ(tune(request({routedDevice(SimAudioSystem::kUSBUID), routedDevice(SimAudioSystem::kSoundbarUID)})),
            "Sweep not heard from a routed speaker (low correlation) \u2014 muted, or the room is too noisy. Nothing "
            "saved.");
  EXPECT_EQ(std::filesystem::last_write_time(RoomEQLoader::v2Path()), before);
  EXPECT_EQ(Settings::standard().dataValue("capability.map"), (Settings::Bytes{'{', '}'}));
  EXPECT_FALSE(Settings::standard().contains(std::string("tune.prevResp.") + SimAudioSystem::kUSBUID));
  EXPECT_TRUE(notices.empty());
}

TEST_F(TuneTask, TwoChannelSpeakerGetsTwoQuietStimuliAndOneLoudSweep) {
  room({{SimAudioSystem::kSoundbarUID, 0, 0.5f, 240, 0, 0, {}}, {SimAudioSystem::kSoundbarUID, 1, 0.5f, 240, 0, {}}});
  // Capture starts before the tune so that no stimulus is missed; 48000 * 30 frames hold 30 s.
  ASSERT_TRUE(sim->startCapture(SimAudioSystem::kSoundbarUID, 48000 * 30));
  ASSERT_EQ(tune(request({routedDevice(SimAudioSystem::kSoundbarUID, {Role::L, Role::R})})), std::nullopt);
  auto capture = sim->capture(SimAudioSystem::kSoundbarUID);
  ASSERT_TRUE(capture);
  // Counts the frames above 1e-7 (-140 dB re full scale), so silence adds nothing. Samples near a
  // zero crossing may fall below it too, which the 1% tolerance allows for.
  auto activeFrames = [&](uint32_t channel) {
    int64_t n = 0;
    for (uint32_t f = 0; f < capture->frames; ++f) n += std::abs(capture->at(f, channel)) > 1e-7f ? 1 : 0;
    return n;
  };
  // 96000 + 196608 = 292608 frames, or 2 s + 4.096 s at 48 kHz. Channel 0 also carries the loud
  // sweep, 489216 in all; a missing sweep falls far outside the 1% margin.
  const int64_t quiet = 96000 + 196608;  // the bed and the sweep
  const int64_t loud = 196608;
  EXPECT_NEAR(double(activeFrames(0)), double(quiet + loud), 0.01 * double(quiet + loud));
  EXPECT_NEAR(double(activeFrames(1)), double(quiet), 0.01 * double(quiet));
  EXPECT_EQ(activeFrames(2), 0);
}

TEST_F(TuneTask, SlowOutputDelaysTheFirstStimulusToOnePointSevenSeconds) {
  room({{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, 0, {}}});
  // Runs one tune under a new 3 s capture and returns the time of the first frame that is not
  // silent. A missing or silent capture gives -1, which fails both comparisons. The lambda returns
  // a value, so it uses EXPECT: ASSERT needs a void function.
  auto firstStimulusSeconds = [&] {
    EXPECT_TRUE(sim->startCapture(SimAudioSystem::kUSBUID, 48000 * 3));
    doneCalls = 0;
    EXPECT_EQ(tune(request({routedDevice(SimAudioSystem::kUSBUID)})), std::nullopt);
    auto capture = sim->capture(SimAudioSystem::kUSBUID);
    for (uint32_t f = 0; capture && f < capture->frames; ++f) {
      if (std::abs(capture->at(f, 0)) > 1e-7f) return f / 48000.0;
    }
    return -1.0;
  };
  EXPECT_NEAR(firstStimulusSeconds(), 0.5, 0.05);
  ASSERT_TRUE(sim->setDeviceLatency(SimAudioSystem::kUSBUID, 7200, 0));  // 150 ms
  // The start moves by 1.2 s, eight times the added latency of 7200 / 48000 = 0.15 s, so the
  // latency alone cannot account for it.
  EXPECT_NEAR(firstStimulusSeconds(), 1.7, 0.05);
}
