// The engine's audio-system reads and writes on the simulated audio system: fallbacks, reported
// latency, the raised and restored hardware volumes, the tap volume as render gain, channel
// layouts in their byte form, the tap-layout keys, the default input off Bluetooth and the tap.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "render/EngineCore.hpp"

namespace {

// Builds a simulated audio system of known devices and checks what the engine's static reads and
// writes make of it. The fixture installs one simulator as the shared audio system, so a test
// changes a device through the simulator and the engine's calls, which take only an id or uid, see
// that change. Values the engine must remember, such as raised volumes and the tap layout, pass
// through the standard settings, which start empty in memory for each test. Order matters within a
// test: later steps build on the devices, defaults and saved maps that earlier ones left.
SimDeviceSpec output(const std::string& uid, AudioTransport transport, float volume, bool muted = false) {
  SimDeviceSpec s;
  s.uid = uid;
  s.name = uid;
  s.transport = transport;
  s.volume = volume;
  s.muted = muted;
  return s;
}

// Gives each test its own simulator and settings. Both are installed process-wide, so a test that
// left out this fixture would read whatever ran before it.
class EngineHal : public ::testing::Test {
 protected:
  // Settings are replaced before the audio system, so no saved volumes or layout of an earlier
  // test can be read. Manual pacing means audio cycles run only when a test asks for them, and
  // none of these tests does.
  void SetUp() override {
    Settings::setStandard(Settings::inMemory());
    SimAudioSystem::Options o;
    o.pacing = SimAudioSystem::Pacing::manual;
    sim = std::make_shared<SimAudioSystem>(o);
    setSharedAudioSystem(sim);
  }
  // Installs a fresh simulator in place of the test's own, so devices added here do not reach
  // whatever uses the shared system next.
  void TearDown() override { setSharedAudioSystem(std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual})); }

  // An id of 0 means the device was not added. The check is EXPECT because gtest's ASSERT returns
  // without a value and cannot be used in a function that returns one; a failed add is therefore
  // reported with its uid and the test runs on.
  AudioDeviceId add(const SimDeviceSpec& spec) {
    AudioDeviceId id = sim->addDevice(spec);
    EXPECT_NE(id, 0u) << spec.uid;
    return id;
  }

  // The same object that is installed as the shared system, kept here so tests can set faults,
  // volumes and defaults behind the engine's back.
  std::shared_ptr<SimAudioSystem> sim;
};

}  // namespace

TEST_F(EngineHal, FallbacksAndReportedLatency) {
  SimDeviceSpec s = output("lat", AudioTransport::usb, 1);
  s.outputLatencyFrames = 0;
  s.streamLatencyFrames = 96;  // the layer answers the largest of the streams (96 and 64)
  const AudioDeviceId lat = add(s);
  // 96 frames at 48 kHz: 96 / 48000 s = 2 ms.
  EXPECT_DOUBLE_EQ(RealEngineHAL::reportedOutputLatencyMs(lat), 2.0);
  sim->setReadFaults("lat", SimReadFaults{.rate = true});
  EXPECT_DOUBLE_EQ(RealEngineHAL::reportedOutputLatencyMs(lat), 2.0);  // the rate falls back to 48 kHz
  // The spec is reused for a second device, so every field that matters is set again. 441 frames
  // at 44.1 kHz are 10 ms; dividing by a fixed 48 kHz would give 9.1875 ms, so this case proves
  // the device's own rate is used.
  s.uid = "lat44";
  s.sampleRate = 44100;
  s.outputLatencyFrames = 441;
  s.streamLatencyFrames = 0;
  EXPECT_DOUBLE_EQ(RealEngineHAL::reportedOutputLatencyMs(add(s)), 10.0);
  // A failed latency read counts as 0 ms rather than as an error.
  sim->setReadFaults("lat44", SimReadFaults{.latency = true});
  EXPECT_DOUBLE_EQ(RealEngineHAL::reportedOutputLatencyMs(*RealEngineHAL::deviceID("lat44")), 0.0);

  EXPECT_EQ(RealEngineHAL::bufferFrames(lat), 512u);
  // A reading of zero frames is treated like a failed read and becomes 512, so callers never get
  // an empty buffer size here.
  sim->setReadFaults("lat", SimReadFaults{.bufferFramesZero = true});
  EXPECT_EQ(RealEngineHAL::bufferFrames(lat), 512u);

  // A device that is not there: every fallback.
  const AudioDeviceId gone = 9999;
  // The numeric reads answer with a plain number for a missing device, while the optional ones
  // answer with nothing, so a caller can tell an unknown volume from a volume of 0.
  EXPECT_EQ(RealEngineHAL::bufferFrames(gone), 512u);
  EXPECT_EQ(RealEngineHAL::transportType(gone), 0u);
  EXPECT_DOUBLE_EQ(RealEngineHAL::reportedOutputLatencyMs(gone), 0.0);
  EXPECT_FALSE(RealEngineHAL::volumeScalar(gone));
  EXPECT_FALSE(RealEngineHAL::isMuted(gone));
  EXPECT_FALSE(RealEngineHAL::stringProp(gone, RealEngineHAL::TextProperty::uid));
  EXPECT_EQ(RealEngineHAL::u32Prop(gone, RealEngineHAL::NumberProperty::channels, AudioScope::output), 0u);
  EXPECT_FALSE(RealEngineHAL::preferredLayout(gone, AudioScope::output));
  EXPECT_FALSE(RealEngineHAL::mainMember(lat));  // not an aggregate
  EXPECT_FALSE(RealEngineHAL::deviceID("nobody"));

  // The code needs four characters, hence the trailing space.
  EXPECT_EQ(RealEngineHAL::transportType(lat), RealEngineHAL::fourCC("usb "));
  EXPECT_EQ(RealEngineHAL::transportType(*RealEngineHAL::deviceID(SimAudioSystem::kSpeakerUID)),
            RealEngineHAL::kTransportBuiltIn);
  EXPECT_EQ(RealEngineHAL::kTransportBluetooth, 0x626C7565u);
  EXPECT_EQ(RealEngineHAL::stringProp(lat, RealEngineHAL::TextProperty::name), std::optional<std::string>("lat"));
}

TEST_F(EngineHal, WiredOutputsAreRaisedToFullAndRestored) {
  const AudioDeviceId wired = add(output("wired", AudioTransport::usb, 0.5f, true));
  const AudioDeviceId almost = add(output("almost", AudioTransport::builtIn, 0.999f));
  const AudioDeviceId bt = add(output("bt", AudioTransport::bluetooth, 0.3f, true));
  const AudioDeviceId ble = add(output("ble", AudioTransport::bluetoothLE, 0.3f));
  const AudioDeviceId air = add(output("air", AudioTransport::airPlay, 0.3f));
  // This device has no main volume element, so the raise has to write each channel by itself; the
  // checks below read elements 1 and 2 directly from the simulator.
  const AudioDeviceId dac = *RealEngineHAL::deviceID(SimAudioSystem::kUSBUID);  // elements 1 and 2 only, 0.8

  // The list mixes wired outputs, three wireless ones that must stay as they are, and a uid with
  // no device, which is passed over and leaves no entry in the saved maps.
  RealAudioEngine::normalizeHardwareVolumes({"wired", "almost", "bt", "ble", "air", SimAudioSystem::kUSBUID, "gone"});
  EXPECT_EQ(RealEngineHAL::volumeScalar(wired), 1.0f);
  EXPECT_FALSE(RealEngineHAL::isMuted(wired));
  EXPECT_EQ(RealEngineHAL::volumeScalar(almost), 0.999f);  // recorded, not written
  EXPECT_EQ(sim->volumeScalar(dac, 1), 1.0f);
  EXPECT_EQ(sim->volumeScalar(dac, 2), 1.0f);
  for (AudioDeviceId untouched : {bt, ble, air}) EXPECT_EQ(RealEngineHAL::volumeScalar(untouched), 0.3f);
  EXPECT_TRUE(RealEngineHAL::isMuted(bt));
  // The maps are compared exactly. A float widened to double keeps its rounding, so 0.999f and
  // 0.8f must be widened here too; 0.5 is exact in both types.
  const std::map<std::string, double> volumes{{"wired", 0.5}, {"almost", double(0.999f)}, {SimAudioSystem::kUSBUID, double(0.8f)}};
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedVolumes"), volumes);
  // Only a mute that was lifted is recorded: the Bluetooth output is muted as well but was not
  // touched, so it has no entry.
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedMutes"), (std::map<std::string, double>{{"wired", 1}}));

  // A second raise first restores what the first kept, so the saved values stay the user's own.
  RealAudioEngine::normalizeHardwareVolumes({"wired"});
  // The output reads 1.0 before this second call. Saving that reading would lose the 0.5, and the
  // entries of outputs no longer in the list are gone because they were restored first.
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedVolumes"), (std::map<std::string, double>{{"wired", 0.5}}));

  // An output back in the playing array is raised beside the others' kept values; one already
  // kept (raised when the array started, full now) keeps the user's value of then.
  const AudioDeviceId back = add(output("back", AudioTransport::usb, 0.4f, true));
  // Unlike a full raise, this adds to the saved maps. "wired" is listed too and reads 1.0 by now,
  // yet its entry must stay 0.5.
  RealAudioEngine::normalizeReturnedVolumes({"back", "wired"});
  EXPECT_EQ(RealEngineHAL::volumeScalar(back), 1.0f);
  EXPECT_FALSE(RealEngineHAL::isMuted(back));
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedVolumes"),
            (std::map<std::string, double>{{"wired", 0.5}, {"back", double(0.4f)}}));
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedMutes"), (std::map<std::string, double>{{"wired", 1}, {"back", 1}}));

  RealAudioEngine::restoreHardwareVolumes();
  EXPECT_EQ(RealEngineHAL::volumeScalar(wired), 0.5f);
  EXPECT_TRUE(RealEngineHAL::isMuted(wired));
  EXPECT_EQ(RealEngineHAL::volumeScalar(back), 0.4f);
  EXPECT_TRUE(RealEngineHAL::isMuted(back));
  // After a restore both keys hold an empty JSON object, so a further restore has no old value to
  // write over a volume the user has since changed.
  for (const char* key : {"hw.savedVolumes", "hw.savedMutes"}) {
    auto data = Settings::standard().dataValue(key);
    ASSERT_TRUE(data) << key;
    EXPECT_EQ(std::string(data->begin(), data->end()), "{}") << key;
  }
}

TEST_F(EngineHal, TapVolumeBecomesTheFrontEndsTargetAndLoudnessAttenuation) {
  EngineCore core;
  const std::string tap = SimAudioSystem::kTapUID;
  // The poll needs both a front end to write to and a tap to read; without either it returns no
  // reading.
  EXPECT_FALSE(RealAudioEngine::pollTapVolume(tap, core));  // no front end
  auto front = std::make_shared<RenderFrontEnd>(48000);
  core.installFront(front);
  EXPECT_FALSE(RealAudioEngine::pollTapVolume("no-such-tap", core));

  struct Case {
    float scalar;
    bool muted;
    float target;
    double attDB;
  };
  // The rows fit a gain of 24 dB x (1 - volume) and an attenuation of 30 dB x (1 - volume): at 0.5
  // that is 12 dB, a factor of 10^0.6 = 3.981, and 15 dB. Muting sets the gain target to 1 but
  // leaves the attenuation following the volume, as the last row shows.
  const Case cases[] = {{1.f, false, 1.f, 0}, {0.5f, false, 3.981072f, 15}, {0.f, false, 15.848933f, 30}, {0.5f, true, 1.f, 15}};
  const AudioDeviceId id = *RealEngineHAL::deviceID(tap);
  for (const Case& c : cases) {
    sim->setVolumeScalar(id, 0, c.scalar);
    sim->setMuted(id, 0, c.muted);
    auto reading = RealAudioEngine::pollTapVolume(tap, core);
    ASSERT_TRUE(reading) << c.scalar;
    EXPECT_NEAR(reading->target, c.target, 1e-5) << c.scalar;
    EXPECT_NEAR(reading->attDB, c.attDB, 1e-9) << c.scalar;
    // The poll also stores the target in the front end; the returned reading is the same value.
    EXPECT_EQ(front->vTarget.load(), reading->target);
  }
  // The attenuation glides toward what was asked (at most 0.8 dB a call).
  for (int i = 0; i < 40; ++i) RealAudioEngine::pollTapVolume(tap, core);
  EXPECT_NEAR(front->equalLoudnessAttDB(), 15, 1e-9);
}

TEST_F(EngineHal, LayoutsInTheirByteForm) {
  // Writing: 12 + 20 x max(n, 1) zeroed bytes, count n.
  const auto empty = RealEngineHAL::encodeLayout({});
  // An empty list still takes the room of one label: 12 + 20 = 32 bytes. The count stays 0, so
  // that spare entry is not read back as a label.
  EXPECT_EQ(empty.size(), 32u);
  EXPECT_EQ(RealEngineHAL::decodeLayout(empty), (RealEngineHAL::Layout{0, 0, {}}));
  EXPECT_EQ(RealEngineHAL::encodeLayout({1, 2, 3}).size(), 72u);
  EXPECT_EQ(RealEngineHAL::decodeLayout(RealEngineHAL::encodeLayout({1, 2, 3}))->labels, (std::vector<uint32_t>{1, 2, 3}));
  // Reading: none below 12 bytes; exactly 12 bytes of tag 0 has no labels; a count beyond the
  // bytes is cut; a tagged layout has no labels.
  std::vector<uint8_t> bytes = RealEngineHAL::encodeLayout({7, 8});
  EXPECT_FALSE(RealEngineHAL::decodeLayout(std::span(bytes).first(11)));
  EXPECT_EQ(RealEngineHAL::decodeLayout(std::span(bytes).first(12))->labels, std::vector<uint32_t>{});
  EXPECT_EQ(RealEngineHAL::decodeLayout(std::span(bytes).first(32))->labels, std::vector<uint32_t>{7});
  bytes[0] = 0x93;  // a layout tag
  EXPECT_EQ(RealEngineHAL::decodeLayout(bytes), (RealEngineHAL::Layout{0x93, 0, {}}));

  // Through the audio system, per scope.
  const std::string uid = SimAudioSystem::kSoundbarUID;
  const AudioDeviceId bar = *RealEngineHAL::deviceID(uid);
  EXPECT_FALSE(RealEngineHAL::preferredLayout(bar, AudioScope::output));  // no layout property
  sim->setLayout(uid, AudioScope::output, AudioChannelLayout{(121u << 16) | 6, 0x3F, {1, 2, 3, 4, 5, 6}});
  sim->setLayout(uid, AudioScope::input, AudioChannelLayout{0, 0, {}});
  // The six labels set above are dropped because the tag is not 0, while the tag and the second
  // field come through unchanged.
  EXPECT_EQ(RealEngineHAL::preferredLayout(bar, AudioScope::output), (RealEngineHAL::Layout{(121u << 16) | 6, 0x3F, {}}));
  EXPECT_EQ(RealEngineHAL::preferredLayout(bar, AudioScope::input), (RealEngineHAL::Layout{0, 0, {}}));
  // Writing labels replaces the tagged layout, so the next read returns them in the order written.
  EXPECT_EQ(RealEngineHAL::setPreferredLayout(bar, AudioScope::output, {3, 1, 2, 4, 5, 6}), AudioError::ok);
  EXPECT_EQ(RealEngineHAL::preferredLayout(bar, AudioScope::output)->labels, (std::vector<uint32_t>{3, 1, 2, 4, 5, 6}));
  sim->setLayoutWriteBehavior(uid, SimLayoutWrite::refuse);
  // A refused write comes back to the caller as the system's own error code.
  EXPECT_EQ(RealEngineHAL::setPreferredLayout(bar, AudioScope::output, {1, 2}), AudioError::illegalOperation);
}

TEST_F(EngineHal, TapLayoutKeysAndTheTap) {
  struct Case {
    const char* stored;
    std::optional<TapLayout> layout;
  };
  const Case cases[] = {{"9.1.6", TapLayout::atmos916}, {"7.1.4", TapLayout::atmos714}, {"5.1", std::nullopt}, {"", std::nullopt}};
  for (const Case& c : cases) {
    // Both keys get the same text, so the two readers are held to one parser: only the two known
    // layouts are accepted, and other text means no layout.
    Settings::standard().setString("tap.layout", c.stored);
    Settings::standard().setString("tap.layout.written", c.stored);
    EXPECT_EQ(RealAudioEngine::persistedTapLayout(), c.layout) << c.stored;
    EXPECT_EQ(RealAudioEngine::writtenTapLayout(), c.layout) << c.stored;
  }
  // A number under the key is not taken as text, so it reads as no layout.
  Settings::standard().setInteger("tap.layout", 916);
  EXPECT_FALSE(RealAudioEngine::persistedTapLayout());
  RealAudioEngine::setPersistedTapLayout(TapLayout::atmos714);
  EXPECT_EQ(Settings::standard().stringValue("tap.layout"), std::optional<std::string>("7.1.4"));
  // Clearing the layout removes the key instead of storing an empty value.
  RealAudioEngine::setPersistedTapLayout(std::nullopt);
  EXPECT_FALSE(Settings::standard().contains("tap.layout"));

  EXPECT_EQ(RealEngineHAL::findTapUID(), std::optional<std::string>(SimAudioSystem::kTapUID));
  EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(SimAudioSystem::kSpeakerUID));
  // An array holding the tap is no tap; the earlier product's tap is found when ours is gone.
  AudioDeviceId array = 0;
  ASSERT_EQ(sim->createArrayDevice({"agg", "Quillary", {SimAudioSystem::kTapUID}, "", {}, true}, &array), AudioError::ok);
  EXPECT_EQ(RealEngineHAL::mainMember(array), std::optional<std::string>(SimAudioSystem::kTapUID));
  sim->destroyArrayDevice(array);
  sim->removeDevice(SimAudioSystem::kTapUID);
  // The simulator's remaining devices must not be mistaken for a tap, so the search finds nothing
  // until the next one is added.
  EXPECT_FALSE(RealEngineHAL::findTapUID());
  add(SimAudioSystem::tapSpec("TarnwickTap_UID", "Tarnwick", 2));
  EXPECT_EQ(RealEngineHAL::findTapUID(), std::optional<std::string>("TarnwickTap_UID"));
}

TEST_F(EngineHal, DefaultInputMovesFromBluetoothToTheBuiltInMicrophone) {
  SimDeviceSpec headset = output("bt-headset", AudioTransport::bluetooth, 1);
  // The output spec has no input by default here, so one channel is added to let the headset serve
  // as a default input.
  headset.inputChannels = 1;
  const AudioDeviceId bt = add(headset);
  ASSERT_EQ(sim->setDefaultInputDevice(bt), AudioError::ok);
  RealAudioEngine::pinDefaultInputAwayFromBT();
  EXPECT_EQ(sim->defaultInputDevice(), RealEngineHAL::deviceID(SimAudioSystem::kMicrophoneUID));
  // Not on Bluetooth: left alone.
  const AudioDeviceId usbMic = add([&] {
    SimDeviceSpec m = output("usb-mic", AudioTransport::usb, 1);
    m.inputChannels = 1;
    return m;
  }());
  sim->setDefaultInputDevice(usbMic);
  RealAudioEngine::pinDefaultInputAwayFromBT();
  EXPECT_EQ(sim->defaultInputDevice(), std::optional<AudioDeviceId>(usbMic));
  // No built-in input: the Bluetooth microphone stays.
  sim->removeDevice(SimAudioSystem::kMicrophoneUID);
  // The default is moved back to the headset, since the step before left it on the USB microphone.
  sim->setDefaultInputDevice(bt);
  RealAudioEngine::pinDefaultInputAwayFromBT();
  EXPECT_EQ(sim->defaultInputDevice(), std::optional<AudioDeviceId>(bt));
}

// Each added device can match by one route only, so a broken route is not hidden by another.
TEST_F(EngineHal, BuiltInSpeakerByUidNameOrTheSystemsOwnSpeakersFlag) {
  SimDeviceSpec named = output("laptop-out", AudioTransport::builtIn, 1);
  // The uid says nothing about speakers, so only the name can match.
  named.name = "MacBook Pro Speakers";
  add(named);
  SimDeviceSpec own = output("alsa_output.pci-0000_00_1f.3.analog-stereo", AudioTransport::builtIn, 1);
  // The name is a copy of the uid and mentions no speakers, which leaves the flag as the only
  // reason to match. The HDMI output below has the same transport without the flag and must not
  // match.
  own.ownSpeakers = true;
  add(own);
  add(output("alsa_output.pci-0000_01_00.1.hdmi-stereo", AudioTransport::builtIn, 1));  // built in, not own
  EXPECT_TRUE(RealEngineHAL::isBuiltInSpeaker("BuiltInSpeakerDevice"));
  EXPECT_TRUE(RealEngineHAL::isBuiltInSpeaker(SimAudioSystem::kSpeakerUID));
  EXPECT_TRUE(RealEngineHAL::isBuiltInSpeaker("laptop-out"));
  EXPECT_TRUE(RealEngineHAL::isBuiltInSpeaker("alsa_output.pci-0000_00_1f.3.analog-stereo"));
  EXPECT_FALSE(RealEngineHAL::isBuiltInSpeaker("alsa_output.pci-0000_01_00.1.hdmi-stereo"));
  EXPECT_FALSE(RealEngineHAL::isBuiltInSpeaker(SimAudioSystem::kUSBUID));
  EXPECT_FALSE(RealEngineHAL::isBuiltInSpeaker("no-such-device"));
}
