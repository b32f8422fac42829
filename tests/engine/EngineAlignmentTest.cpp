// The real engine's alignment figures (usable calibrated arrivals, node margins, the static and
// node bases) and the array latency it publishes to the tap, on the simulated audio system.
#include "EngineTestSupport.hpp"
#include <fstream>

#include "engine/RealEngineHAL.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"

namespace {

constexpr char kNode[] = "net:den";
constexpr char kZone[] = "net:loft";

class EffectiveAlignment : public SimEngineTest {
 protected:
  // A plain node with an explicit margin and a zone node.
  void listNodes(int marginMs) {
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{
        NetNode::Entry(kNode, "10.0.0.2", "Den", 41100, false, 150, false, marginMs),
        NetNode::Entry(kZone, "10.0.0.3", "Loft", 41100, true, 400, false, marginMs)});
  }
};

TEST_F(EffectiveAlignment, UsableCalibratedArrivals) {
  struct Case {
    double arrival;
    std::optional<double> recordedMargin;
    int marginNow;
    std::optional<double> usable;
  };
  const Case cases[] = {
      {50, std::nullopt, 40, std::nullopt},  // below the floor without a recorded margin
      {150, 75, 40, 115},
      {150, 90, 40, std::nullopt},  // 60 left is not above the floor
      {60, std::nullopt, 40, 60},
      {229.7, 75, 200, 354.7},  // the read-time reconciliation
      {229.7, 75, 0, 154.7},
  };
  for (const auto& c : cases) {
    listNodes(c.marginNow);
    std::map<std::string, double> margins;
    if (c.recordedMargin) margins[kNode] = *c.recordedMargin;
    engine->setCalibrationForTesting({{kNode, c.arrival}}, margins);
    const auto got = engine->validCalArrivalForTesting(kNode);
    ASSERT_EQ(got.has_value(), c.usable.has_value()) << c.arrival;
    if (got) {
      EXPECT_NEAR(*got, *c.usable, 1e-9) << c.arrival;
    }
  }
  // A local arrival is never reconciled.
  engine->setCalibrationForTesting({{SimAudioSystem::kUSBUID, 12}}, {{SimAudioSystem::kUSBUID, 75}});
  EXPECT_EQ(engine->validCalArrivalForTesting(SimAudioSystem::kUSBUID), std::optional<double>(12));
}

TEST_F(EffectiveAlignment, StaticAndNodeBases) {
  listNodes(40);
  Settings::standard().setDouble("netnode.base.ms", 100);
  EngineState s;
  s.devices = {routedDevice(kNode), routedDevice(SimAudioSystem::kUSBUID), DeviceRenderState{}};
  s.devices[2].uid = SimAudioSystem::kSpeakerUID;  // no channels: in no map

  // Not calibrated (50 ms is below the floor): its base from the defaults, with the margin.
  engine->setCalibrationForTesting({{kNode, 50}}, {});
  auto align = engine->effectiveAlignmentForTesting(s);
  auto f = engine->alignmentFiguresForTesting();
  EXPECT_EQ(f.lastNodeBaseMs, (std::map<std::string, double>{{kNode, 140}}));
  EXPECT_FALSE(align.count(SimAudioSystem::kSpeakerUID));
  EXPECT_TRUE(align.count(kNode));
  EXPECT_EQ(engine->latencyProvenance(kNode), "est");

  // Calibrated above the floor: no margin, a static member, provenance "mic".
  engine->setCalibrationForTesting({{kNode, 150}}, {});
  align = engine->effectiveAlignmentForTesting(s);
  f = engine->alignmentFiguresForTesting();
  EXPECT_TRUE(f.lastNodeBaseMs.empty());
  EXPECT_DOUBLE_EQ(f.lastStaticMaxBaseMs, 150);
  EXPECT_EQ(engine->latencyProvenance(kNode), "mic");

  // A zone member: its calibrated arrival is not used and it is no static member.
  EngineState z;
  z.devices = {routedDevice(kZone), routedDevice(SimAudioSystem::kUSBUID)};
  engine->setCalibrationForTesting({{kZone, 150}}, {});
  engine->effectiveAlignmentForTesting(z);
  f = engine->alignmentFiguresForTesting();
  EXPECT_TRUE(f.lastNodeBaseMs.empty());
  EXPECT_LT(f.lastStaticMaxBaseMs, 150);

  // The primary node flagged as a zone is a plain node: no zone lag, a node base with margin.
  NetNode::Entry primary = NetNode::optInPiEntry();
  primary.zone = true;
  primary.jitterMs = 40;
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{primary});
  EngineState p;
  p.devices = {routedDevice(primary.uid), routedDevice(SimAudioSystem::kUSBUID)};
  engine->setCalibrationForTesting({}, {});
  engine->effectiveAlignmentForTesting(p);
  f = engine->alignmentFiguresForTesting();
  EXPECT_EQ(f.lastNodeBaseMs, (std::map<std::string, double>{{primary.uid, 140}}));
}

// ---- The tap's published latency --------------------------------------------------------------

class TapLatency : public SimEngineTest {
 protected:
  void SetUp() override {
    SimEngineTest::SetUp();
    EngineState s;
    s.devices = {routedDevice(SimAudioSystem::kSpeakerUID)};
    ASSERT_EQ(start(s), std::nullopt);
    settle();
  }
  void TearDown() override {
    engine->stop();
    SimEngineTest::TearDown();
  }
  uint32_t tapReports() {
    return RealEngineHAL::u32Prop(*RealEngineHAL::deviceID(SimAudioSystem::kTapUID),
                                  RealEngineHAL::NumberProperty::latency, AudioScope::output);
  }
  std::string lastLifecycleLine() {
    std::ifstream in(LifecycleNote::fileURL());
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }
};

TEST_F(TapLatency, PublishesWhenTheFigureChangesAndWithdrawsItAtStop) {
  // No IO frames (the simulation reads the tap and writes the speakers in one cycle) + the render's 768 + 768 frames + 100 ms at 48 kHz.
  const uint64_t writes = sim->publishedLatencyWrites();
  engine->publishTapLatencyForTesting(100, 0);
  EXPECT_EQ(sim->publishedLatencyWrites(), writes + 1);
  EXPECT_EQ(tapReports(), 1536u + 4800u);
  auto f = engine->alignmentFiguresForTesting();
  EXPECT_EQ(f.publishedLatencyFrames, 6336u);
  EXPECT_NEAR(f.publishedLatencyMs, 6336.0 / 48, 1e-9);
  EXPECT_NE(lastLifecycleLine().find("lip-sync: published 132 ms array latency to the tap"), std::string::npos);
  EXPECT_EQ(lastLifecycleLine().find("whole-home"), std::string::npos);

  // The same figure again: no write. A new one while playing: written at once.
  engine->publishTapLatencyForTesting(100, 0);
  EXPECT_EQ(sim->publishedLatencyWrites(), writes + 1);
  engine->publishTapLatencyForTesting(200, 0);
  EXPECT_EQ(sim->publishedLatencyWrites(), writes + 2);
  EXPECT_EQ(tapReports(), 1536u + 9600u);
  // The tap lost it: written again, with the whole-home step.
  ASSERT_TRUE(sim->losePublishedLatency(SimAudioSystem::kTapUID));
  engine->publishTapLatencyForTesting(100, 600);
  EXPECT_EQ(sim->publishedLatencyWrites(), writes + 3);
  EXPECT_EQ(tapReports(), 6336u + 28800u);
  EXPECT_NE(lastLifecycleLine().find(" (whole-home step +600 ms)"), std::string::npos);

  // A restart's stop keeps the figure for the start that follows; a stop takes it off the tap.
  engine->stopForRestart();
  EXPECT_EQ(tapReports(), 6336u + 28800u);
  engine->stop();
  EXPECT_EQ(tapReports(), 0u);
  EXPECT_EQ(engine->alignmentFiguresForTesting().publishedLatencyFrames, UINT32_MAX);
}

TEST_F(TapLatency, ClampsAndAMatchingTapGetsNoWrite) {
  struct Case {
    double maxBase, lip;
    uint32_t frames;
  };
  const Case cases[] = {
      {5000, 0, 192000},  // above the ceiling
      {0, -80, 0},  // lip-sync -80 acts as -50 (taken whole, the sum would be below 0)
      {0, 200, 1536 + 7200},  // 200 acts as 150
  };
  for (const auto& c : cases) {
    Settings::standard().setDouble("lipsync.trim.ms", c.lip);
    ASSERT_TRUE(sim->losePublishedLatency(SimAudioSystem::kTapUID));
    engine->publishTapLatencyForTesting(c.maxBase, 0);
    EXPECT_EQ(engine->alignmentFiguresForTesting().publishedLatencyFrames, c.frames) << c.maxBase << " " << c.lip;
  }
  // A tap already reporting the figure: no write, the figures set.
  Settings::standard().setDouble("lipsync.trim.ms", 0);
  ASSERT_TRUE(sim->setDeviceLatency(SimAudioSystem::kTapUID, 1536 + 480, 0));
  const uint64_t writes = sim->publishedLatencyWrites();
  engine->publishTapLatencyForTesting(10, 0);
  EXPECT_EQ(sim->publishedLatencyWrites(), writes);
  EXPECT_EQ(engine->alignmentFiguresForTesting().publishedLatencyFrames, 1536u + 480u);
}

// The figure counts the largest delay a speaker adds beyond the alignment: a plan whose device
// delays by its 8 ms default publishes 384 frames more than the bases alone.
TEST_F(TapLatency, CountsTheLargestSpeakerDelay) {
  ASSERT_TRUE(sim->losePublishedLatency(SimAudioSystem::kTapUID));
  engine->publishTapLatencyForTesting(0, 0, 8);
  EXPECT_EQ(engine->alignmentFiguresForTesting().publishedLatencyFrames, 1536u + 384u);
  // What a plan build sets: the routed device's own delay setting.
  EngineState s;
  s.devices = {routedDevice(SimAudioSystem::kSpeakerUID)};
  s.devices[0].dsp.delay = 20;
  engine->effectiveAlignmentForTesting(s);
  EXPECT_EQ(engine->alignmentFiguresForTesting().lastSpeakerDelayMs, 20);
}

}  // namespace
