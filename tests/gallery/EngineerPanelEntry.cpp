// "EngineerPanel": the whole panel as the snapshot mode lays it out (no scroller, the column from
// the top), over a fixture store with three speakers (two wired, one node sending 24-bit),
// events, one expanded card and the setup extras; stopped, and playing with the extraction
// lanes open; and playing in the place the panel has in the smallest and in the default window
// ("playing-1180x820", "playing-1500x1000"), its column cut at the place's foot.
#include <QTest>
#include <cmath>
#include <map>

#include "app/RootView.hpp"
#include "app/SnapshotRenderer.hpp"
#include "gallery/EngineerEntries.hpp"
#include "gallery/Gallery.hpp"
#include "model/SnapshotMode.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/TierBook.hpp"
#include "setup/SetupExtrasView.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/ui/SnapshotMatrix.hpp"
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

// The panel's place in a window of that size, as the window's Engineer snapshot lays it out.
QSize placeInWindow(QSize window) {
  static std::map<std::pair<int, int>, QSize> places;
  auto [it, fresh] = places.try_emplace({window.width(), window.height()});
  if (fresh) {
    SnapshotRenderer::Scene scene(SnapshotMatrix::environment("engineer", window, "dark"));
    auto* root = dynamic_cast<RootView*>(scene.view());
    it->second = root && root->modePanelFrame() ? root->modePanelFrame()->size() : QSize(420, 1900);
  }
  return it->second;
}

const GalleryRegistration engineerPanel{GalleryEntry{
    "EngineerPanel",
    {"stopped", "playing", "playing-1180x820", "playing-1500x1000"},
    [](const std::string& state) {
      if (state == "playing-1180x820") return placeInWindow(QSize(1180, 820));
      if (state == "playing-1500x1000") return placeInWindow(QSize(1500, 1000));
      return QSize(420, 1900);
    },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      const bool playing = state.starts_with("playing");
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
