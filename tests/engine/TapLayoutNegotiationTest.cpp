// The tap-layout negotiation on simulated taps: when the engine writes one of its layouts, what
// it reads back, the map in force and the report with its lifecycle line.
#include <fstream>

#include "EngineTestSupport.hpp"
#include "engine/RealEngineHAL.hpp"
#include "model/LifecycleNote.hpp"

namespace {

constexpr char kOwn[] = "TarnwickTap_UID";  // an earlier tap of ours
constexpr char kForeign[] = "LoopbackPro_UID";

// A layout described by its tag alone, with an empty label list.
AudioChannelLayout tagged(uint32_t tag) { return AudioChannelLayout{tag, 0, {}}; }
// The same kind of value described by labels, with tag 0. The result of declaredLabels is
// dereferenced unchecked, so pass only a layout and channel count for which it has labels.
AudioChannelLayout table(TapLayout layout, int channels) { return AudioChannelLayout{0, 0, *declaredLabels(layout, channels)}; }

// Each test puts its own tap on the simulated system and calls the negotiation directly, so the
// engine need not be started. Checks pair the engine's report with the state left on the device.
class TapLayoutNegotiation : public SimEngineTest {
 protected:
  // Both scopes begin with the same layout, so a write that reached only one of them would show.
  // Passing nullopt gives a tap without the layout property.
  AudioDeviceId addTap(const std::string& uid, uint32_t channels, std::optional<AudioChannelLayout> layout) {
    const AudioDeviceId id = sim->addDevice(SimAudioSystem::tapSpec(uid, uid == kOwn ? "Tarnwick" : "Loopback", channels));
    EXPECT_NE(id, 0u);
    sim->setLayout(uid, AudioScope::output, layout);
    sim->setLayout(uid, AudioScope::input, layout);
    return id;
  }
  // The report is read straight after the call. Calling it again on the same tap negotiates afresh
  // from whatever the previous round left there.
  TapLayoutReport negotiate(AudioDeviceId id, int channels) {
    engine->resolveTapLayoutForTesting(id, channels);
    return engine->tapLayoutReport();
  }
  // Reads the simulated device instead of the engine's report, so a write the engine merely claims
  // is caught. The UID must belong to a present device.
  std::optional<AudioChannelLayout> layoutOf(const std::string& uid, AudioScope scope) {
    return sim->preferredLayout(*sim->deviceForUID(uid), scope);
  }
  // Counts over the whole file, so a test that starts the engine first has to compare with an
  // earlier count. A file that cannot be opened counts as 0.
  int lifecycleLines() {
    std::ifstream in(LifecycleNote::fileURL());
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("tap layout: ") != std::string::npos;
    return n;
  }
};

using Outcome = TapLayoutReport::Outcome;

// The width decides before the tag does: two channels tagged 5.1 are neither rewritten nor mapped
// as 5.1. The negotiation is still logged once.
TEST_F(TapLayoutNegotiation, NarrowTapKeepsTheLegacyMapWithoutAWrite) {
  const AudioDeviceId id = addTap(kOwn, 2, tagged(LayoutTag::mpeg51A));
  const auto report = negotiate(id, 2);
  EXPECT_EQ(report.outcome, Outcome::narrow);
  EXPECT_EQ(report.map, "2-channel tap, stereo only");
  EXPECT_EQ(report.writeOK, std::nullopt);
  EXPECT_EQ(engine->tapMapForTesting(), TapMap::legacy714);
  EXPECT_EQ(layoutOf(kOwn, AudioScope::output), tagged(LayoutTag::mpeg51A));
  EXPECT_EQ(lifecycleLines(), 1);
}

TEST_F(TapLayoutNegotiation, OwnTapWithABedGetsTheEngineLayoutInBothScopes) {
  const AudioDeviceId id = addTap(kOwn, 16, tagged(LayoutTag::mpeg51A));
  auto report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::declared);
  EXPECT_EQ(report.requested, std::optional<TapLayout>(TapLayout::atmos916));
  EXPECT_EQ(report.writeOK, std::optional<bool>(true));
  EXPECT_EQ(report.replaced, std::optional<std::string>("5.1"));
  EXPECT_EQ(layoutOf(kOwn, AudioScope::output), table(TapLayout::atmos916, 16));
  EXPECT_EQ(layoutOf(kOwn, AudioScope::input), table(TapLayout::atmos916, 16));
  // The engine also records which layout it wrote, apart from the report.
  EXPECT_EQ(RealAudioEngine::writtenTapLayout(), std::optional<TapLayout>(TapLayout::atmos916));
  EXPECT_EQ(engine->tapMapForTesting(), *TapMap::from(*declaredLabels(TapLayout::atmos916, 16)));

  // Already carrying it: declared without a write.
  report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::declared);
  // An empty writeOK means no write was attempted, which tells this round from the first, where it
  // was true.
  EXPECT_EQ(report.writeOK, std::nullopt);
  EXPECT_EQ(report.ours, true);
  // One line per negotiation, whether or not it wrote.
  EXPECT_EQ(lifecycleLines(), 2);
}

// Differs from the previous test only in the tag: on the same 16 channels 5.1 gives way to the
// engine's layout, while 7.1.4 stays.
TEST_F(TapLayoutNegotiation, ARicherLayoutSetBySomeoneElseIsKept) {
  const AudioDeviceId id = addTap(kOwn, 16, tagged(LayoutTag::atmos714));
  const auto report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::kept);
  EXPECT_EQ(report.writeOK, std::nullopt);
  EXPECT_EQ(layoutOf(kOwn, AudioScope::output), tagged(LayoutTag::atmos714));
}

TEST_F(TapLayoutNegotiation, AForeignTapIsWrittenOnlyWithAUserChoice) {
  const AudioDeviceId id = addTap(kForeign, 16, tagged(LayoutTag::mpeg51A));
  auto report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::kept);
  EXPECT_TRUE(report.thirdParty);
  // The choice is stored statically and takes effect at the next negotiation. It also replaces the
  // 9.1.6 that 16 channels would otherwise request.
  RealAudioEngine::setPersistedTapLayout(TapLayout::atmos714);
  report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::declared);
  EXPECT_EQ(report.requested, std::optional<TapLayout>(TapLayout::atmos714));
  EXPECT_EQ(layoutOf(kForeign, AudioScope::output), table(TapLayout::atmos714, 16));
}

TEST_F(TapLayoutNegotiation, NoLayoutPropertyIsUnreadableWithTheLegacyMap) {
  const AudioDeviceId id = addTap(kOwn, 16, std::nullopt);
  const auto report = negotiate(id, 16);
  EXPECT_EQ(report.outcome, Outcome::unreadable);
  EXPECT_EQ(report.readBack, "no layout property");
  EXPECT_EQ(engine->tapMapForTesting(), TapMap::legacy714);
}

// An ignored write reports success and only the read-back exposes it; a refused one fails
// outright. Either way the tap still carries 5.1, so the map in force must follow that tag, not
// the requested layout.
TEST_F(TapLayoutNegotiation, WritesThatDoNotTakeOrAreRefused) {
  struct Case {
    SimLayoutWrite behaviour;
    Outcome outcome;
    bool writeOK;
  };
  for (const Case c : {Case{SimLayoutWrite::ignore, Outcome::didNotTake, true},
                       Case{SimLayoutWrite::refuse, Outcome::refused, false}}) {
    // Both cases use the same UID, so the earlier tap goes first and each case starts from a fresh
    // 5.1 tag.
    sim->removeDevice(kOwn);
    const AudioDeviceId id = addTap(kOwn, 16, tagged(LayoutTag::mpeg51A));
    sim->setLayoutWriteBehavior(kOwn, c.behaviour);
    const auto report = negotiate(id, 16);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(report.writeOK, std::optional<bool>(c.writeOK));
    EXPECT_EQ(report.replaced, std::optional<std::string>("5.1"));
    EXPECT_EQ(engine->tapMapForTesting(), *TapMap::from(*TapLayouts::labelsForTag(LayoutTag::mpeg51A)));
  }
}

TEST_F(TapLayoutNegotiation, ChannelCountDecidesTheRequest) {
  // 12 channels of an identity table: 7.1.4 written.
  AudioChannelLayout identity;
  // Labels 1 to 12, each channel simply numbered by its position.
  for (uint32_t i = 1; i <= 12; ++i) identity.labels.push_back(i);
  AudioDeviceId id = addTap(kOwn, 12, identity);
  auto report = negotiate(id, 12);
  EXPECT_EQ(report.outcome, Outcome::declared);
  EXPECT_EQ(report.requested, std::optional<TapLayout>(TapLayout::atmos714));
  // 8 channels: nothing asked; the identity table gives no map, so the legacy map is in force.
  sim->removeDevice(kOwn);
  // Cut to labels 1 to 8 so that the table matches the narrower tap.
  identity.labels.resize(8);
  id = addTap(kOwn, 8, identity);
  report = negotiate(id, 8);
  EXPECT_EQ(report.requested, std::nullopt);
  EXPECT_EQ(report.writeOK, std::nullopt);
}

// A pick while playing renegotiates on the running tap and rebuilds.
class TapLayoutPick : public TapLayoutNegotiation {
 protected:
  // Wide enough for a 7.1.4 request; a 2-channel tap would end as narrow.
  uint32_t tapChannels() const override { return 16; }
};

TEST_F(TapLayoutPick, PickWhilePlayingRenegotiatesAndRebuilds) {
  EngineState s;
  s.devices = {routedDevice(SimAudioSystem::kSpeakerUID)};
  ASSERT_EQ(start(s), std::nullopt);
  // Both baselines are taken after the start, so the later checks count only what the pick itself
  // adds.
  const int lines = lifecycleLines();
  const int rebuilds = engine->syncBookForTesting().rebuilds;
  engine->setTapLayout(TapLayout::atmos714);
  EXPECT_EQ(engine->tapLayoutReport().requested, std::optional<TapLayout>(TapLayout::atmos714));
  EXPECT_EQ(engine->tapLayoutReport().outcome, Outcome::declared);
  EXPECT_EQ(lifecycleLines(), lines + 1);
  EXPECT_EQ(engine->syncBookForTesting().rebuilds, rebuilds + 1);
  engine->stop();
  // Stopped: the pick is only stored.
  engine->setTapLayout(std::nullopt);
  EXPECT_EQ(RealAudioEngine::persistedTapLayout(), std::nullopt);
  // The report has gone back to notStarted, and the unchanged line count shows that no negotiation
  // ran for this pick.
  EXPECT_EQ(engine->tapLayoutReport().outcome, Outcome::notStarted);
  EXPECT_EQ(lifecycleLines(), lines + 1);
}

}  // namespace
