// The measured arrivals a calibration commits: the spread check, level matching, the built-in
// speaker, the clearing of the task's own speaker set's stored sync trims, the summaries; the
// acceptance law of a node's arrival; and the layout a measurement plays through.
#include "TaskTestSupport.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace {

CalAnalysis::Arrival arrival(std::string uid, double ms, double rms = 0.5, double snr = 200) {
  return CalAnalysis::Arrival{std::move(uid), ms, rms, snr, 0};
}

std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const TaskFail& fail) {
    return fail.msg;
  }
  return "";
}

class ArrivalCommit : public TaskEngineTest {};

}  // namespace

TEST_F(ArrivalCommit, SpreadLimitsWithAndWithoutBluetooth) {
  struct Case {
    double last;
    bool anyBT;
    bool passes;
  };
  for (const Case c : {Case{159.9, false, true}, Case{160.1, false, false}, Case{410, true, true},
                       Case{410.1, true, false}}) {
    engine->setCalibrationForTesting({{"x", 5}}, {});
    const std::string failure =
        failureOf([&] { engine->commitWiredArrivals({arrival("a", 10), arrival("b", c.last)}, c.anyBT); });
    EXPECT_EQ(failure.empty(), c.passes) << c.last;
    if (!c.passes) {
      EXPECT_EQ(failure, Text::format("Measured spread %.0f ms is implausible \u2014 likely an echo or noise. Nothing "
                                      "changed.",
                                      c.last - 10));
      EXPECT_EQ(engine->calArrivalMsForTesting(), (std::map<std::string, double>{{"x", 5}}));  // nothing written
    } else {
      EXPECT_NEAR(engine->calArrivalMsForTesting().at("b"), c.last - 10, 1e-9);
    }
  }
}

TEST_F(ArrivalCommit, LevelsMatchOnlyWithTwoLoudExternalSpeakers) {
  engine->setCalLevelsForTesting({{SimAudioSystem::kSpeakerUID, -2}});
  auto result = engine->commitWiredArrivals(
      {arrival("ext1", 12, 0.5, 150), arrival("ext2", 20, 1.0, 200), arrival(SimAudioSystem::kSpeakerUID, 15, 0.1, 40)},
      false);
  auto levels = engine->calLevelDBForTesting();
  EXPECT_DOUBLE_EQ(levels.at("ext1"), 0);
  EXPECT_DOUBLE_EQ(levels.at("ext2"), -6);  // -6.02 clamped
  EXPECT_FALSE(levels.count(SimAudioSystem::kSpeakerUID));
  EXPECT_DOUBLE_EQ(result.minMs, 12);
  EXPECT_EQ(result.summary, "0 ms / 8 ms / 3 ms; levels matched");
  EXPECT_EQ(engine->calArrivalMsForTesting(),
            (std::map<std::string, double>{{"ext1", 0}, {"ext2", 8}, {SimAudioSystem::kSpeakerUID, 3}}));

  // One speaker below SNR 150: levels stay as they were.
  result = engine->commitWiredArrivals({arrival("ext1", 10, 0.2, 149), arrival("ext2", 10, 1.0, 200)}, false);
  EXPECT_EQ(result.summary, "0 ms / 0 ms; room too noisy for level matching");
  EXPECT_DOUBLE_EQ(engine->calLevelDBForTesting().at("ext2"), -6);
  // A single external speaker is never level-matched.
  result = engine->commitWiredArrivals({arrival("ext1", 10, 0.2, 400)}, false);
  EXPECT_EQ(result.summary, "0 ms; room too noisy for level matching");
}

TEST_F(ArrivalCommit, ClearsTheStoredTrimsOfTheTasksOwnSpeakerSet) {
  RealAudioEngine::saveDoubleMap({{"a", 3}, {"b", 4}}, "sync.trims.a|b");
  RealAudioEngine::saveDoubleMap({{"a", 3}, {"c", 4}}, "sync.trims.a|c");
  EngineState state;
  state.devices = {routedDevice("b"), routedDevice("a")};
  engine->adoptStateForTesting(state);  // as run sets lastState
  engine->setLastRoutedSigForTesting("");  // as after every stop
  engine->setSyncTrimStateForTesting({}, {{"a", 2}});
  engine->commitWiredArrivals({arrival("a", 10), arrival("b", 11)}, false);
  EXPECT_FALSE(Settings::standard().contains("sync.trims.a|b"));
  EXPECT_TRUE(Settings::standard().contains("sync.trims.a|c"));
  EXPECT_TRUE(engine->syncTrimMsForTesting().empty());
  EXPECT_TRUE(engine->lastSyncResidualsForTesting().empty());
}

TEST_F(ArrivalCommit, NodeArrivalAcceptanceLaw) {
  struct Case {
    double arrival, bridge, minMs;
    int margin;
    std::optional<double> want;
  };
  const Case cases[] = {
      {110, 0, 10, 30, std::nullopt},  // at the buffer floor (30 + 80)
      {111, 0, 10, 30, 101},
      {370, 0, 10, 30, std::nullopt},  // 360 at the ceiling 350
      {115, 0, 30, 30, std::nullopt},  // 85: physically impossible
      {200, 50, 0, 0, 250},            // the bridge counts
      // The ceiling is 320 + margin; the floors move with it (a negative margin counts as 0).
      {319.9, 0, 0, 0, 319.9},
      {320, 0, 0, 0, std::nullopt},
      {394.9, 0, 0, 75, 394.9},
      {395, 0, 0, 75, std::nullopt},
      {419.9, 0, 0, 100, 419.9},
      {420, 0, 0, 100, std::nullopt},
      {519.9, 0, 0, 200, 519.9},
      {520, 0, 0, 200, std::nullopt},
      {260, 0, 0, 200, std::nullopt},  // 260 <= 200 + 60
      {80.5, 0, 21, -20, std::nullopt},  // above the floor 0 + 80, but relative 59.5: impossible
      {81, 0, 0, -20, 81},
  };
  for (const auto& c : cases) {
    auto got = engine->acceptNodeArrival("Kitchen", c.arrival, 300, c.bridge, c.minMs, c.margin);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.arrival << " margin " << c.margin;
    if (got && c.want) {
      EXPECT_NEAR(*got, *c.want, 1e-9);
    }
  }
}

TEST_F(ArrivalCommit, RejectionsAtTheCeilingAndBelowItPostNotices) {
  std::vector<std::string> notices;
  engine->setOnNotice([&](const std::string& text) { notices.push_back(text); });
  engine->acceptNodeArrival("Kitchen", 370, 300, 0, 10, 30);
  engine->acceptNodeArrival("Kitchen", 115, 300, 0, 30, 30);
  engine->acceptNodeArrival("Kitchen", 100, 300, 0, 10, 30);  // below the floor: breadcrumb only
  settle(0.05);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "Kitchen: measured arrival is physically impossible \u2014 it keeps its previous figure.",
                         "Kitchen: measured arrival is physically impossible \u2014 was it audible during the chirp? It "
                         "keeps its previous figure."}));
}

TEST_F(ArrivalCommit, MeasurementLayoutReusesACoveringLayoutOrBuildsOne) {
  EngineState state;
  state.devices = {routedDevice(SimAudioSystem::kUSBUID), routedDevice("net:10.0.0.9")};
  // A covering layout: its rate is refreshed from the array's rate (48 kHz when it does not read).
  AggregateLayout kept;
  kept.aggregateID = 999999;
  kept.channelOffset = {{SimAudioSystem::kUSBUID, 0}, {"net:10.0.0.9", 2}};
  kept.totalOutputChannels = 6;
  kept.tapInputChannels = 2;
  kept.sampleRate = 44100;
  engine->setLastLayoutForTesting(kept);
  auto layout = engine->measurementLayout(state);
  EXPECT_EQ(layout.sampleRate, 48000);
  EXPECT_EQ(layout.channelOffset, (std::map<std::string, int>{{SimAudioSystem::kUSBUID, 0}}));
  EXPECT_EQ(engine->lastLayout()->sampleRate, 48000);
  EXPECT_TRUE(engine->lastLayout()->channelOffset.count("net:10.0.0.9"));  // the adopted one keeps its lanes

  // Not covering: a new array device over the wired devices, adopted.
  state.devices.push_back(routedDevice(SimAudioSystem::kSoundbarUID));
  layout = engine->measurementLayout(state);
  EXPECT_NE(layout.aggregateID, 999999u);
  EXPECT_TRUE(layout.channelOffset.count(SimAudioSystem::kSoundbarUID));
  EXPECT_EQ(engine->lastLayout(), layout);

  EngineState nodes;
  nodes.devices = {routedDevice("net:10.0.0.9")};
  EXPECT_EQ(failureOf([&] { engine->measurementLayout(nodes); }),
            "Only the Wi-Fi node is routed \u2014 the mic tasks need at least one wired or Bluetooth speaker.");
  EXPECT_EQ(failureOf([&] { engine->measurementLayout(EngineState{}); }),
            "Nothing routed \u2014 assign channel roles first.");
}
