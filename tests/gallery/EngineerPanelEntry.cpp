// "EngineerPanel": the whole panel as the snapshot mode lays it out (no scroller, the column from
// the top), over a fixture store with three speakers (two wired, one node sending 24-bit),
// events, one expanded card and the setup extras; stopped, and playing with the extraction
// lanes open.
#include <QTest>
#include <cmath>

#include "gallery/EngineerEntries.hpp"
#include "gallery/Gallery.hpp"
#include "model/SnapshotMode.hpp"
#include "nodes/NetNodeList.hpp"
#include "nodes/NetNodeTierBook.hpp"
#include "setup/SetupExtrasView.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/engineer/EngineerPanel.hpp"
#include "ui/engineer/SignalPathRail.hpp"

namespace {

void stagePanel(AppStore& store, bool playing) {
  RecordingEngine& engine = engineOf(store);
  SpeakerDevice desk = makeSpeaker("desk", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable, DeviceStatus::connected);
  desk.name = "Desk monitors";
  desk.conn = "USB";
  desk.lat = 12;
  SpeakerDevice bar = makeSpeaker("bar", {RoleSet{Role::C}}, DeviceKind::portable, DeviceStatus::connected);
  bar.name = "Soundbar";
  bar.conn = "Built-in";
  bar.lat = 30;
  SpeakerDevice den = netNode("net:den", RoleSet{Role::RL, Role::RR});
  den.name = "Den";
  DeviceMeasurement m;
  m.measuredArrivalMs = 14.2;
  m.reportedMs = 12;
  m.levelTrimDB = -0.8;
  m.eqSections = 4;
  m.syncTrimMs = 0.6;
  m.calibratedAt = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
  engine.script.measurement["desk"] = m;
  engine.script.busLevels = {0.31, 0.18, 0.22};
  engine.script.activeFolds = {"TL \u2192 L \u22123 dB", "TR \u2192 R \u22123 dB"};
  engine.script.syncStatus = "locked \u00b10.09 ms";
  engine.script.levelerRideDB = -2.1;
  NetNode::clearSentTiers();
  if (playing) NetNode::setSentTier("net:den", NetNode::Tier{2, true, false});
  store.speakers.set({desk, bar, den});
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
  store.activityLog.set({{"e1", at + std::chrono::seconds(95), "Den reconnected."},
                         {"e2", at + std::chrono::seconds(40), "Sync correction: Desk monitors +0.4 ms."},
                         {"e3", at, "Calibration finished: 3 speakers."}});
  store.syncTracking.set(true);
  store.live.set(playing);
}

const GalleryRegistration engineerPanel{GalleryEntry{
    "EngineerPanel",
    {"stopped", "playing"},
    [](const std::string&) { return QSize(420, 1900); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      const bool playing = state == "playing";
      stagePanel(*ctx.store, playing);
      // Laid out as a snapshot shows it: the whole column from the top.
      SnapshotMode::enabled = true;
      auto view = std::make_unique<EngineerPanel>(ctx, [&ctx] { return new SetupExtrasView(ctx); });
      SnapshotMode::enabled = false;
      view->toggle("desk");
      if (playing) QTest::mouseClick(view->rail()->extractCard(), Qt::LeftButton, {}, QPoint(5, 5));
      return view;
    },
}};

}  // namespace
