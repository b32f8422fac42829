// The real engine on the simulated audio system: a start that plays, the start's failures and
// what each leaves behind, stop, release and the recovery of an orphaned system output.
#include <cmath>
#include <cstdio>

#include "EngineTestSupport.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/AggregateManager.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/nodes/QuietPort.hpp"

namespace {

DeviceRenderState routed(const std::string& uid, Role role = Role::L) { return routedDevice(uid, {role}); }

class EngineStart : public SimEngineTest {
 protected:
  void arrange() override {
    speaker = *sim->deviceForUID(SimAudioSystem::kSpeakerUID);
    usb = *sim->deviceForUID(SimAudioSystem::kUSBUID);
    // The built-in speakers at 0.6 and muted; the USB DAC at 0.8 on its channel elements.
    sim->setMuted(speaker, 0, true);
    state.separation = 0;
    state.devices = {routed(SimAudioSystem::kSpeakerUID), routed(SimAudioSystem::kUSBUID)};
  }

  void expectVolumesAsBefore() {
    EXPECT_EQ(sim->volumeScalar(speaker, 0), 0.6f);
    EXPECT_EQ(sim->isMuted(speaker, 0), std::optional<bool>(true));
    EXPECT_EQ(sim->volumeScalar(usb, 1), 0.8f);
    EXPECT_TRUE(RealAudioEngine::loadDoubleMap("hw.savedVolumes").empty());
  }

  AudioDeviceId speaker = 0, usb = 0;
  EngineState state;
};

std::string failure(const std::optional<EngineError>& e) { return e ? e->localizedDescription() : "none"; }

}  // namespace

TEST_F(EngineStart, PlaysTheTapThroughEveryRoutedOutput) {
  ASSERT_EQ(start(state), std::nullopt);
  EXPECT_TRUE(engine->isRunning());
  EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(SimAudioSystem::kTapUID));
  EXPECT_EQ(sim->volumeScalar(speaker, 0), 1.0f);
  EXPECT_EQ(sim->isMuted(speaker, 0), std::optional<bool>(false));
  EXPECT_EQ(sim->volumeScalar(usb, 1), 1.0f);
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedVolumes"),
            (std::map<std::string, double>{{SimAudioSystem::kSpeakerUID, double(0.6f)}, {SimAudioSystem::kUSBUID, double(0.8f)}}));
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("hw.savedMutes"), (std::map<std::string, double>{{SimAudioSystem::kSpeakerUID, 1}}));
  EXPECT_EQ(engine->engineLatency(), "10.7 ms");
  EXPECT_EQ(engine->sampleRateKHz(), 48);
  ASSERT_TRUE(engine->lastLayout());
  EXPECT_TRUE(engine->core().currentPlan());
  EXPECT_TRUE(engine->core().currentFront());

  // A tone into the tap's left channel plays on each device's first channel, not its second.
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(1000, 0.25f, {0}));
  sim->runCycles(40);  // past the render's start-up
  sim->startCapture(SimAudioSystem::kSpeakerUID, 48000);
  sim->startCapture(SimAudioSystem::kUSBUID, 48000);
  sim->runCycles(40);
  for (const char* uid : {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID}) {
    auto played = sim->capture(uid);
    ASSERT_TRUE(played) << uid;
    EXPECT_GT(played->rms(0), 0.01) << uid;
    EXPECT_LT(played->rms(1), 1e-4) << uid;
  }

  // Stop: no IO, the user's output and volumes back; the array device, plan and request stay.
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(SimAudioSystem::kSpeakerUID));
  expectVolumesAsBefore();
  EXPECT_TRUE(engine->lastLayout());
  EXPECT_TRUE(engine->core().currentPlan());
  const uint64_t stops = sim->ioStopCalls();
  engine->stop();  // a second stop makes no IO stop call
  EXPECT_EQ(sim->ioStopCalls(), stops);

  // Release after stop removes the array device; a later rebuild leaves no plan.
  engine->releaseArrayDevice();
  EXPECT_FALSE(sim->deviceForUID(std::string(RealAggregateManager::kUID)));
  EXPECT_FALSE(engine->lastLayout());
  engine->rebuildPlan();
  EXPECT_FALSE(engine->core().currentPlan());

  // A second start builds everything anew.
  ASSERT_EQ(start(state), std::nullopt);
  EXPECT_TRUE(engine->isRunning());
  engine->releaseArrayDevice();  // while playing: nothing happens
  EXPECT_TRUE(sim->deviceForUID(std::string(RealAggregateManager::kUID)));
  engine->stop();
}

TEST_F(EngineStart, FailuresBeforeTheArraySayWhy) {
  // A node alone: the sentence names the node's link, as far as it is known.
  EngineState nodesOnly;
  nodesOnly.devices = {routed("net:den")};
  EXPECT_EQ(failure(start(nodesOnly)),
            "Could not build the array device: The network node needs at least one wired or Bluetooth speaker in "
            "the array \u2014 it rides their render clock.");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", quietNodePort())});
  EXPECT_EQ(failure(start(nodesOnly)),
            "Could not build the array device: The loopback node needs at least one wired or Bluetooth speaker in "
            "the array \u2014 it rides their render clock.");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  EngineState nothing;
  nothing.devices = {DeviceRenderState{}};
  nothing.devices[0].uid = SimAudioSystem::kSpeakerUID;
  EXPECT_EQ(failure(start(nothing)), "Could not build the array device: Nothing routed \u2014 assign channel roles first.");

  // Denied capture: fails before any device is touched.
  for (SimCaptureAccess access : {SimCaptureAccess::denied, SimCaptureAccess::askThenRefuse}) {
    sim->setCaptureAccess(access);
    auto error = start(state);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, EngineError::Kind::streamFailed);
    EXPECT_NE(error->detail.find("Audio-capture permission"), std::string::npos) << error->detail;
    expectVolumesAsBefore();
    EXPECT_FALSE(sim->deviceForUID(std::string(RealAggregateManager::kUID)));
  }
  sim->setCaptureAccess(SimCaptureAccess::askThenGrant);
  EXPECT_EQ(start(state), std::nullopt);  // asked once, granted
  engine->stop();

  sim->removeDevice(SimAudioSystem::kTapUID);
  EXPECT_EQ(start(state), EngineError::tapMissing());
}

TEST_F(EngineStart, FailedStartsPutTheOutputsBack) {
  // The array build fails: a routed output is gone.
  EngineState missing = state;
  missing.devices.push_back(routed("Gone-DAC"));
  auto error = start(missing);
  EXPECT_EQ(error, EngineError::aggregateFailed("Device not found: Gone-DAC"));
  expectVolumesAsBefore();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string sentence;
  };
  const Case cases[] = {
      {"IO creation", [&] { sim->setIOFailures(-5, AudioError::ok); }, "IO proc creation failed (status -5)."},
      {"IO start", [&] { sim->setIOFailures(AudioError::ok, -6); }, "IO start failed (status -6)."},
      {"output switch", [&] { sim->setDefaultOutputRefusal(-5); }, "Could not set default output to tap: status -5"},
  };
  for (const Case& c : cases) {
    sim->setIOFailures(AudioError::ok, AudioError::ok);
    sim->setDefaultOutputRefusal(AudioError::ok);
    c.arrange();
    error = start(state);
    EXPECT_EQ(error, EngineError::streamFailed(c.sentence)) << c.name;
    EXPECT_FALSE(engine->isRunning()) << c.name;
    EXPECT_FALSE(engine->lastLayout()) << c.name;
    EXPECT_FALSE(engine->core().currentPlan()) << c.name;
    EXPECT_FALSE(sim->deviceForUID(std::string(RealAggregateManager::kUID))) << c.name;
    EXPECT_TRUE(engine->netSenders().empty()) << c.name;
    expectVolumesAsBefore();
  }
}

TEST_F(EngineStart, OrphanedOutputIsMovedOffTheProgramsOwnDevices) {
  const std::set<std::string> owned{SimAudioSystem::kTapUID, std::string(RealAggregateManager::kUID)};
  // Already on a device of the user's: its name, nothing switched.
  sim->setDefaultOutputDevice(usb);
  EXPECT_EQ(engine->restoreOrphanedOutput(owned), std::optional<std::string>("USB Audio DAC"));
  EXPECT_EQ(sim->defaultOutputDevice(), std::optional<AudioDeviceId>(usb));
  // Left on the tap: the built-in speakers become the default.
  sim->setDefaultOutputDevice(*sim->deviceForUID(SimAudioSystem::kTapUID));
  EXPECT_EQ(engine->restoreOrphanedOutput(owned), std::optional<std::string>("Built-in Speakers"));
  EXPECT_EQ(sim->defaultOutputDevice(), std::optional<AudioDeviceId>(speaker));
  // Only owned devices have outputs: nothing.
  sim->setDefaultOutputDevice(*sim->deviceForUID(SimAudioSystem::kTapUID));
  for (const char* uid : {SimAudioSystem::kSpeakerUID, SimAudioSystem::kUSBUID, SimAudioSystem::kBluetoothUID,
                          SimAudioSystem::kSoundbarUID}) {
    sim->removeDevice(uid);
  }
  EXPECT_EQ(engine->restoreOrphanedOutput(owned), std::nullopt);
}

TEST_F(EngineStart, TenNodesPlayEightWithTheirLanesTiersAndNotices) {
  // Ten nodes on loopback (nothing listens: their packets go nowhere); node 1 is a zone whose
  // 2000 ms setting the 1 s ring clamps, with its own jitter setting of 400 ms.
  std::vector<NetNode::Entry> entries;
  for (int i = 0; i < 10; ++i) {
    entries.emplace_back("net:n" + std::to_string(i), "127.0.0.1", "Node " + std::to_string(i), uint16_t(47000 + i),
                         i == 1, i == 1 ? 2000 : 400, false, i == 1 ? std::optional<int64_t>(400) : std::nullopt);
  }
  NetNode::setHostsOverride(entries);
  Settings::standard().setBool("zones.wholehome", true);
  std::vector<std::string> notices;
  engine->setOnNotice([&](const std::string& text) { notices.push_back(text); });

  EngineState request = state;
  for (int i = 0; i < 10; ++i) {
    DeviceRenderState d;
    d.uid = "net:n" + std::to_string(i);
    const Role roles[] = {Role::L, Role::R, Role::C, Role::SUB, Role::RL, Role::RR};
    for (int c = 0; c < 6; ++c) d.channels.push_back(ChannelRender{c, RoleSet{roles[c]}, 0});
    request.devices.push_back(d);
  }
  ASSERT_EQ(start(request), std::nullopt);
  settle(0.2);  // the queued notices

  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.front(), "At most 8 Wi-Fi nodes can play at once \u2014 Node 8, Node 9 stay silent this session.");
  EXPECT_EQ(std::count(notices.begin(), notices.end(),
                       "At most 8 Wi-Fi nodes can play at once \u2014 Node 8, Node 9 stay silent this session."),
            1);
  EXPECT_EQ(engine->netSenders().size(), 8u);
  const auto lanes = engine->netLaneMap();
  ASSERT_EQ(lanes.size(), 8u);
  const auto layout = *engine->lastLayout();
  const int base = layout.totalOutputChannels - layout.tapInputChannels;
  const auto plan = engine->core().currentPlan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->netBlocks.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    const std::string uid = "net:n" + std::to_string(i);
    EXPECT_EQ(layout.channelOffset.at(uid), base + 6 * i) << uid;  // each offset grows by its ceiling of 6
    const auto tier = NetNode::sentTier(uid);
    ASSERT_TRUE(tier) << uid;
    EXPECT_EQ(lanes.at(uid), tier->lanes) << uid;
    EXPECT_EQ(plan->netBlocks[size_t(i)].uid, uid);
    EXPECT_EQ(plan->netBlocks[size_t(i)].lanes, lanes.at(uid)) << uid;  // the sender's count is its block's width
  }
  EXPECT_FALSE(layout.channelOffset.count("net:n8"));

  // The zone: its lag, the clamp and the whole-home step, word for word.
  const std::string light = NetNode::Tier{6, false, true}.light().label();
  const std::string zone = "Node 1 plays as a zone 440 ms behind the array (" + light +
                           ") \u2014 music only, not for video. Its lag setting of 2000 ms is clamped to 440 ms by the "
                           "receiver's 1 s ring (playout 210 ms). Whole-home: the array is delayed 440 ms to match.";
  EXPECT_EQ(std::count(notices.begin(), notices.end(), zone), 1);
  // Node 1's own jitter setting does not fit beside its zone lag in the receiver's ring.
  EXPECT_EQ(std::count(notices.begin(), notices.end(),
                       "Node 1: jitter margin 400 ms is clamped to 0 ms by the receiver's 1 s ring (playout 210 ms, zone "
                       "lag 440 ms)."),
            1);
  char sent[32];
  std::snprintf(sent, sizeof sent, "%.1f", NetNode::sentMbps());
  EXPECT_EQ(std::count(notices.begin(), notices.end(),
                       "Node 7 streams at the light tier (" + light + ") \u2014 the link is at " + sent +
                           " of 30.0 Mbps. Its lanes 3\u20136 are not sent at this tier \u2014 their roles fold to "
                           "the other speakers."),
            1);
  // Light tiers: every node sent below its offer, except the zone, says so.
  int lightNotices = 0;
  for (const auto& n : notices) {
    if (n.find(" streams at the light tier (") == std::string::npos) continue;
    ++lightNotices;
    EXPECT_NE(n.rfind("Node 1 ", 0), 0u) << n;
    EXPECT_NE(n.find(") \u2014 the link is at "), std::string::npos) << n;
    EXPECT_NE(n.find(" of 30.0 Mbps. Its lanes 3\u20136 are not sent at this tier \u2014 their roles fold to the other "
                     "speakers."),
              std::string::npos)
        << n;
  }
  int belowOffer = 0;
  for (int i = 0; i < 8; ++i) {
    if (i != 1 && *NetNode::sentTier("net:n" + std::to_string(i)) != NetNode::Tier{6, false, true}) ++belowOffer;
  }
  EXPECT_GT(belowOffer, 0);
  EXPECT_EQ(lightNotices, belowOffer);

  engine->stop();
  EXPECT_TRUE(engine->netSenders().empty());
  EXPECT_FALSE(NetNode::sentTier("net:n0"));

  // Video mode: no whole-home step, so no whole-home sentence.
  Settings::standard().setBool("videoMode", true);
  notices.clear();
  ASSERT_EQ(start(request), std::nullopt);
  settle(0.2);
  for (const auto& n : notices) EXPECT_EQ(n.find("Whole-home"), std::string::npos) << n;
  engine->stop();
}

TEST_F(EngineStart, ReleasingAPlayingEngineTakesEverythingDown) {
  ASSERT_EQ(start(state), std::nullopt);
  const uint64_t stops = sim->ioStopCalls();
  engine.reset();
  EXPECT_GT(sim->ioStopCalls(), stops);
  EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(SimAudioSystem::kSpeakerUID));
  EXPECT_FALSE(sim->deviceForUID(std::string(RealAggregateManager::kUID)));
  expectVolumesAsBefore();
  settle();  // its queued jobs find no engine
}

// A restart's stop keeps the tap as the system output; the start after it plays on, a failed
// start, a stop or a release of the hold puts the user's output back. A plain stop is its twin.
TEST_F(EngineStart, ARestartsStopKeepsTheTapUntilAStopAFailureOrARelease) {
  const auto output = [] { return RealAudioEngine::systemDefaultOutputUID(); };
  const std::optional<std::string> tap(SimAudioSystem::kTapUID), user(SimAudioSystem::kSpeakerUID);
  ASSERT_EQ(start(state), std::nullopt);

  engine->stopForRestart();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_EQ(output(), tap) << "the restart's stop handed the output back";
  ASSERT_EQ(start(state), std::nullopt);
  EXPECT_EQ(output(), tap);
  engine->stop();
  EXPECT_EQ(output(), user) << "a stop after a restart keeps the user's output away";

  ASSERT_EQ(start(state), std::nullopt);
  engine->stopForRestart();
  engine->releaseHeldOutput();  // no start follows
  EXPECT_EQ(output(), user);

  ASSERT_EQ(start(state), std::nullopt);
  engine->stopForRestart();
  sim->setIOFailures(AudioError::ok, -6);
  EXPECT_EQ(start(state), EngineError::streamFailed("IO start failed (status -6)."));
  sim->setIOFailures(AudioError::ok, AudioError::ok);
  EXPECT_EQ(output(), user) << "a failed restart left the output on the tap";

  ASSERT_EQ(start(state), std::nullopt);
  engine->stop();
  EXPECT_EQ(output(), user);
}
