// Bluetooth link upkeep on the simulated audio system and the simulated Bluetooth stack, on a
// manual main loop: the flush of a link whose lag grew, the link guard and the reconnect loop of
// a vanished speaker, the fade-in of a returned healthy one, the radio check and the notice of
// more speakers than pilot slots. Measurements are crafted.
#include <algorithm>

#include "SyncTestSupport.hpp"
#include "support/Waiting.hpp"

namespace {

const std::string kSpeaker = SimAudioSystem::kSpeakerUID;
const std::string kBT = SimAudioSystem::kBluetoothUID;
const std::string kBT2 = "AA-BB-CC-DD-EE-02";

class BluetoothUpkeep : public SyncCycleTestBase {
 protected:
  void arrange() override {
    SimDeviceSpec s = btSpec();
    s.uid = kBT2;
    s.name = "Second Bluetooth Speaker";
    ASSERT_NE(sim->addDevice(s), 0u);
  }
  static SimDeviceSpec btSpec() {
    for (const auto& s : SimAudioSystem::standardDeviceSpecs(2)) {
      if (s.uid == kBT) return s;
    }
    return {};
  }
  // Started with the uids routed. From then on the tracker's own chain of cycles is not run (the
  // test runs each cycle) and the reconnect attempts, 5 s apart, wait on `later`.
  void startRouted(const std::vector<std::string>& uids) {
    startWith(uids);
    const double start = clock.now();
    engine->setClockForTesting({[this, start] { return sim->hostTimeNow() + uint64_t((clock.now() - start) * 1e9); },
                                [this] { return clock.now(); },
                                [this](double seconds, std::function<void()> job) {
                                  if (seconds == 5.0) later.schedule(seconds, 0, std::move(job));
                                }});
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    hear({});
  }
  // Each cycle hears these pilot lags (accepted, strong).
  void hear(std::vector<std::pair<std::string, double>> lags) {
    engine->setSyncMeasureStubForTesting([lags] {
      RealAudioEngine::SyncHeard h;
      for (const auto& [uid, lag] : lags) {
        h.heard[uid] = lag;
        h.kept.push_back({uid, lag, true});
        h.measuredUIDs.insert(uid);
        h.via[uid] = "pilot";
        h.pilotSNR[uid] = 50;
        h.pilotAccepted.insert(uid);
      }
      h.measured = lags.size();
      return h;
    });
  }
  size_t flushWrites(AudioDeviceId id) {
    auto writes = sim->rateWrites();
    return size_t(std::count(writes.begin(), writes.end(), std::pair<AudioDeviceId, double>{id, 44100}));
  }
  AudioDeviceId idOf(const std::string& uid) {
    for (AudioDeviceId id : sim->deviceIDs()) {
      if (auto info = sim->deviceInfo(id); info && info->uid == uid) return id;
    }
    return 0;
  }
  bool reconnecting(const std::string& uid) { return engine->syncBookForTesting().btReconnecting.count(uid) > 0; }
  bool failedOver(const std::string& uid) { return engine->syncBookForTesting().failedOver.count(uid) > 0; }
  size_t connects() { return bluetooth->connectRequests().size(); }

  std::vector<std::string> notices;
  RunLoop later{RunLoop::ClockKind::manual};
};

TEST_F(BluetoothUpkeep, GrownLagIsFlushedOncePerFiveMinutes) {
  startRouted({kSpeaker, kBT});
  engine->setSyncCorrectStubForTesting([] { return std::nullopt; });  // no aligning status after the flush's
  const AudioDeviceId bt = idOf(kBT);
  hear({{kSpeaker, 10}, {kBT, 50}});
  cycle();
  EXPECT_EQ(engine->bluetoothBookForTesting().lagBaseline.at(kBT), 50);
  hear({{kSpeaker, 10}, {kBT, 180}});
  cycle();
  EXPECT_EQ(flushWrites(bt), 0u);
  EXPECT_TRUE(engine->syncMeasureStateForTesting().lagHistory.count(kBT));
  cycle();  // the second cycle over the baseline
  EXPECT_NE(debugFile().find("BT DRIFT " + kBT + ": lag 180 ms (baseline 50) \u2014 flushing link"),
            std::string::npos)
      << debugFile();
  EXPECT_EQ(flushWrites(bt), 1u);
  EXPECT_EQ(engine->syncStatus(), "refreshing bluetooth link\u2026");
  auto writes = sim->rateWrites();
  auto it = std::find(writes.begin(), writes.end(), std::pair<AudioDeviceId, double>{bt, 44100});
  ASSERT_NE(it, writes.end());
  ASSERT_NE(it + 1, writes.end());
  EXPECT_EQ(*(it + 1), (std::pair<AudioDeviceId, double>{bt, 48000}));
  EXPECT_EQ(engine->syncMeasureStateForTesting().lagHistory.count(kBT), 0u);
  EXPECT_EQ(engine->bluetoothBookForTesting().lagBaseline.count(kBT), 0u);
  EXPECT_TRUE(engine->bluetoothBookForTesting().lastFlush.count(kBT));

  // Over again within 300 s: not flushed.
  hear({{kSpeaker, 10}, {kBT, 50}});
  cycle();
  hear({{kSpeaker, 10}, {kBT, 180}});
  cycle();
  cycle();
  EXPECT_EQ(flushWrites(bt), 1u);
  clock.advance(301);
  cycle();
  EXPECT_EQ(flushWrites(bt), 2u);
}

TEST_F(BluetoothUpkeep, OneFlushPerCycleAndNoneWithinTwoMinutesOfAnother) {
  startRouted({kSpeaker, kBT, kBT2});
  hear({{kSpeaker, 10}, {kBT, 50}, {kBT2, 50}});
  cycle();
  hear({{kSpeaker, 10}, {kBT, 180}, {kBT2, 180}});
  cycle();
  cycle();
  auto book = engine->bluetoothBookForTesting();
  EXPECT_EQ(book.lastFlush.size(), 1u);
  EXPECT_TRUE(book.lastFlush.count(kBT2));  // the later of the two in device order
  cycle();  // the first is still over, but the last flush was just now
  book = engine->bluetoothBookForTesting();
  EXPECT_EQ(book.lastFlush.size(), 1u);
  EXPECT_EQ(flushWrites(idOf(kBT)), 0u);
  // The baseline reset keeps the flush times and the losses.
  engine->resetSyncBaselineForTesting();
  EXPECT_EQ(engine->bluetoothBookForTesting().lastFlush.size(), 1u);
}

TEST_F(BluetoothUpkeep, VanishedSpeakerIsReroutedReconnectedAndFadedBackIn) {
  bluetooth->setDevice("00:11:22:33:44:55", BluetoothLinks::Link{true, -75});
  startRouted({kSpeaker, kBT});
  cycle();
  EXPECT_NE(debugFile().find("radio: worst BT RSSI -75 dBm (WEAK - expect drops)\n"), std::string::npos) << debugFile();
  bluetooth->setDevice("00:11:22:33:44:55", BluetoothLinks::Link{false, std::nullopt});
  ASSERT_TRUE(sim->removeDevice(kBT));
  const int rebuilds = engine->syncBookForTesting().rebuilds;
  cycle();
  EXPECT_NE(debugFile().find("GUARD BT-00-11: link gone - rerouting + reconnecting\n"), std::string::npos)
      << debugFile();
  EXPECT_TRUE(failedOver(kBT));
  EXPECT_GT(engine->syncBookForTesting().rebuilds, rebuilds);
  EXPECT_TRUE(reconnecting(kBT));
  EXPECT_EQ(engine->bluetoothBookForTesting().failoverCount.at(kBT), 1);

  // One connect request every 5 s, 24 in all; then the loop ends and leaves both sets.
  auto scheduled = [&] { return engine->syncBookForTesting().reconnectCalls.size(); };
  const size_t first = scheduled();
  for (size_t n = 1; n <= 24; ++n) {
    ASSERT_TRUE(waitFor([&] { return scheduled() == first + n - 1; })) << n;  // the attempt is due
    later.advance(4.9);
    EXPECT_EQ(connects(), n - 1);
    later.advance(0.1);
    ASSERT_TRUE(waitFor([&] { return connects() == n; })) << n;
  }
  ASSERT_TRUE(waitFor([&] { return !reconnecting(kBT); }));
  EXPECT_EQ(bluetooth->connectRequests().front(), "00:11:22:33:44:55");
  later.advance(10);
  EXPECT_EQ(connects(), 24u);
  // Still routed and failed over: the next cycle's guard starts a new loop.
  cycle();
  EXPECT_TRUE(reconnecting(kBT));
  EXPECT_EQ(engine->syncBookForTesting().reconnectCalls.back(), (std::pair<std::string, int>{kBT, 0}));
  later.advance(5);
  ASSERT_TRUE(waitFor([&] { return connects() == 25; }));

  // Back at 48 kHz: healthy from this cycle on; faded in once 25 s have passed.
  ASSERT_NE(sim->addDevice(btSpec()), 0u);
  cycle();
  EXPECT_TRUE(failedOver(kBT));
  clock.advance(26);
  cycle();
  EXPECT_FALSE(failedOver(kBT));
  EXPECT_NE(debugFile().find("GUARD BT-00-11: transport healthy - fading in"), std::string::npos) << debugFile();
  EXPECT_EQ(notices, std::vector<std::string>{"Bluetooth Speaker's link is healthy again \u2014 fading it back in."});
  // The loop finds it back.
  later.advance(5);
  ASSERT_TRUE(waitFor([&] { return !reconnecting(kBT); }));
  manualMain.drain();
  EXPECT_EQ(engine->syncStatus(), "speaker rejoined \u2014 re-locking\u2026");
  // The baseline reset of the next start keeps the count of losses.
  engine->resetSyncBaselineForTesting();
  EXPECT_EQ(engine->bluetoothBookForTesting().failoverCount.at(kBT), 1);
}

TEST_F(BluetoothUpkeep, SpeakerBackInHeadsetModeIsNeverFadedIn) {
  startRouted({kSpeaker, kBT});
  cycle();
  ASSERT_TRUE(sim->removeDevice(kBT));
  cycle();
  ASSERT_TRUE(failedOver(kBT));
  SimDeviceSpec headset = btSpec();
  headset.sampleRate = 16000;
  ASSERT_NE(sim->addDevice(headset), 0u);
  for (int n = 0; n < 3; ++n) {
    cycle();
    clock.advance(60);
  }
  cycle();
  EXPECT_TRUE(failedOver(kBT));
  EXPECT_TRUE(notices.empty());
}

// A Bluetooth speaker routed while tracking runs starts on probation: out of the plan until its
// link has looked healthy for 8 s.
TEST_F(BluetoothUpkeep, NewlyRoutedSpeakerFadesInAfterItsProbation) {
  startRouted({kSpeaker});
  EngineState with;
  with.devices = {routedDevice(kSpeaker), routedDevice(kBT)};
  with.syncTracking = true;
  engine->apply(with);
  ASSERT_TRUE(failedOver(kBT));
  ASSERT_TRUE(engine->syncBookForTesting().probation.count(kBT));
  cycle();  // healthy from now
  const double healthyFrom = double(sim->hostTimeNow()) / 1e9;
  EXPECT_TRUE(failedOver(kBT));
  for (int n = 0; n < 6 && failedOver(kBT); ++n) cycle();
  EXPECT_FALSE(failedOver(kBT));
  const double waited = double(sim->hostTimeNow()) / 1e9 - healthyFrom;
  EXPECT_GT(waited, 8.0);
  EXPECT_LT(waited, 8.0 + 4.0);  // the first cycle past the wait
  EXPECT_FALSE(engine->syncBookForTesting().probation.count(kBT));
  EXPECT_NE(debugFile().find("GUARD BT-00-11: probation passed - fading in"), std::string::npos) << debugFile();
  EXPECT_EQ(notices, std::vector<std::string>{"Bluetooth Speaker's link is healthy again \u2014 fading it back in."});
}

TEST_F(BluetoothUpkeep, CeilingNoticeOncePerExcess) {
  startRouted({kSpeaker});
  auto stateOf = [](int count) {
    EngineState s;
    for (int i = 0; i < count; ++i) s.devices.push_back(routedDevice("spk-" + std::to_string(i)));
    s.devices.push_back(routedDevice("net:den"));  // nodes do not count
    return s;
  };
  for (int count : {8, 9, 7, 8}) {
    engine->adoptStateForTesting(stateOf(count));
    manualMain.drain();
  }
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0],
            "8 speakers routed \u2014 the pilot tracker identifies 7; a member past the seventh is timed by content "
            "correlation (slower to lock, \u00b13 ms) only while its program differs from every tracked speaker's "
            "\u2014 one sharing a role with another speaker stays unaligned; give it a distinct role or free a pilot "
            "slot.");
  EXPECT_EQ(notices[1], notices[0]);
}

TEST_F(BluetoothUpkeep, UnroutedBluetoothSpeakerRunsTheReconnectLoop) {
  startRouted({kSpeaker, kBT});
  EngineState with;
  with.devices = {routedDevice(kSpeaker), routedDevice(kBT)};
  with.syncTracking = true;
  engine->apply(with);
  cycle();  // the tracker learns that it is Bluetooth
  EngineState without;
  without.devices = {routedDevice(kSpeaker)};
  without.syncTracking = true;
  engine->apply(without);
  EXPECT_TRUE(reconnecting(kBT));
  later.advance(5);  // apply's first attempt
  ASSERT_TRUE(waitFor([&] { return !engine->syncBookForTesting().reconnectCalls.empty(); }));
  ASSERT_TRUE(waitFor([&] { return engine->syncBookForTesting().reconnectCalls.size() == 1; }));
  later.advance(5);  // the attempt finds the speaker present
  ASSERT_TRUE(waitFor([&] { return !reconnecting(kBT); }));
  EXPECT_FALSE(engine->syncBookForTesting().btLostPending.count(kBT));
}

}  // namespace

TEST(BluetoothSpeakerAddress, FromEveryUidForm) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"AA-BB-CC-DD-EE-FF", "AA:BB:CC:DD:EE:FF"},
      {"aa-bb-cc-dd-ee-ff:output", "AA:BB:CC:DD:EE:FF"},
      {"bluez_output.AA_BB_CC_DD_EE_FF.1", "AA:BB:CC:DD:EE:FF"},
      {"BT-00-11-22-33-44-55", "00:11:22:33:44:55"},
      {"BuiltInSpeakerDevice", std::nullopt},
      {"USB-DAC-4711", std::nullopt},
      {"bluez_output.AA_BB_CC_DD_EE.1", std::nullopt},
  };
  for (const auto& [uid, address] : cases) EXPECT_EQ(RealAudioEngine::bluetoothAddress(uid), address) << uid;
}
