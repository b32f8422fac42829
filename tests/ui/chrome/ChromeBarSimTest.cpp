// The chrome bar over the real engine on the simulated audio system: the tap plays a 1 kHz
// tone, the built-in speaker is routed left and right, and Qt's loop runs in real time.
#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <cstdlib>

#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/AppStore.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/QuietPort.hpp"
#include "support/store/ScriptedReader.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/RunQtUntil.hpp"
#include "support/ui/SimArray.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"

TEST(ChromeBarSim, StartAndStopOverTheSimulatedSystem) {
  // The Qt application must exist before any widget is created.
  uiApplication();
  TempDir dir;
  QtMainLoop loop(QtMainLoop::ClockKind::host);
  MainLoop::setMain(&loop);
  // Settings stay in memory and both folders point into the temporary directory, so the run
  // neither reads nor changes the user's own.
  Settings::setStandard(Settings::inMemory());
  setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
  setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
  // An empty list means no nodes at all; the nullopt at the end instead removes the override.
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  auto sim = std::make_shared<SimAudioSystem>();
  ASSERT_TRUE(sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(1000, 0.5f)));
  // Installed before the engine and the store are made. The inner block below makes sure that bar,
  // store and engine are gone before the shared objects are withdrawn.
  setSharedAudioSystem(sim);
  {
    AppStore::Options o;
    o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
    o.nowPlaying = ScriptedReader::silent();
    auto store = AppStore::make(RealAudioEngine::make(), std::make_shared<AudioSystemDiscovery>(sim), false, o);
    // Waits for discovery to list the built-in speaker with two channels, because the routing
    // below indexes channels 0 and 1 without checking.
    ASSERT_TRUE(runQtUntil(
        [&] {
          for (const auto& d : store->speakers.get()) {
            if (d.id == SimAudioSystem::kSpeakerUID && d.chans.size() >= 2) return true;
          }
          return false;
        },
        10));
    // The list is edited as a copy and set back whole, so both roles arrive in one change.
    auto speakers = store->speakers.get();
    for (auto& d : speakers) {
      if (d.id != SimAudioSystem::kSpeakerUID) continue;
      d.chans[0].roles = RoleSet{Role::L};
      d.chans[1].roles = RoleSet{Role::R};
    }
    store->speakers.set(speakers);

    // The context only points at the look and the signal. Both are declared before the bar and so
    // outlive it.
    UiLook look;
    StoreSignal signal(store);
    UiContext ctx;
    ctx.store = store;
    ctx.storeSignal = &signal;
    ctx.appearance = &look.appearance;
    ctx.motion = &look.motion;
    ChromeBar bar(ctx);
    bar.resize(1100, 44);
    bar.show();
    // The button becoming enabled shows that the new routing has reached the bar; a click before
    // that would be ignored.
    ASSERT_TRUE(runQtUntil([&] { return bar.startButton()->isEnabled(); }, 10)) << store->statusLabel();

    QTest::mouseClick(bar.startButton(), Qt::LeftButton);
    ASSERT_TRUE(runQtUntil([&] { return store->live.get(); }, 10)) << store->statusLabel();
    // The condition is never true, so this simply runs the loop for a moment and lets the bar
    // catch up with the store before its face is read.
    runQtUntil([] { return false; }, 0.05);
    EXPECT_EQ(bar.startButton()->face().label, "Stop");
    EXPECT_EQ(bar.startButton()->face().fill, &D::raised);
    auto dot = PaintRecorder::record(*bar.livePill()->dot(), bar.livePill()->dot()->size());
    // Guards the front() below, which must not be called on an empty list.
    ASSERT_FALSE(dot->of(PaintRecord::Kind::fill).empty());
    EXPECT_EQ(dot->of(PaintRecord::Kind::fill).front().colour, ctx.colour(D::live));

    // Two meter ticks later at least one bar stands above silence.
    const int64_t tick = store->tick.get();
    EXPECT_TRUE(runQtUntil(
        [&] {
          // Both conditions sit in one predicate, so a quiet reading at the second tick is tried
          // again on later ones. A silent bar still stands 3 high, hence the comparison with 3.
          if (store->tick.get() < tick + 2) return false;
          for (double h : bar.livePill()->meter()->targets()) {
            if (h > 3) return true;
          }
          return false;
        },
        10));

    QTest::mouseClick(bar.startButton(), Qt::LeftButton);
    // The store and the button's face are awaited together, since the face may change a little
    // after the store does.
    EXPECT_TRUE(runQtUntil([&] { return !store->live.get() && bar.startButton()->face().label == "Start"; }, 10));
  }
  // The main loop is a local of this test, so the global pointer to it has to be cleared before
  // the function returns.
  setSharedAudioSystem(nullptr);
  NetNode::setHostsOverride(std::nullopt);
  Settings::setStandard(nullptr);
  MainLoop::setMain(nullptr);
  unsetenv("QUILLARY_SUPPORT_DIR");
  unsetenv("QUILLARY_DESKTOP_DIR");
}

// One rule is read in several places: the button's tooltip and state, the store's canStart, the
// remote snapshot and the remote command.
TEST(ChromeBarSim, ANodeAloneCannotStartAndEveryFaceSaysWhy) {
  SimArray array;
  ASSERT_TRUE(array.routeBuiltIn());
  AppStore& store = *array.store;
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", quietNodePort())});
  SpeakerDevice den;
  den.id = "net:den";
  den.name = "Den";
  den.conn = "Wi-Fi node";
  den.status = DeviceStatus::ready;
  den.chans = {ChannelState{1, RoleSet{Role::C}}};
  // The built-in speaker leaves the array; the node alone stays routed.
  auto speakers = store.speakers.get();
  // Roles are cleared before the node is appended; the other order would strip the node's own role
  // too and leave nothing routed.
  for (auto& d : speakers) {
    for (auto& c : d.chans) c.roles = {};
  }
  speakers.push_back(den);
  store.speakers.set(speakers);

  const std::string why =
      "The loopback node needs at least one wired or Bluetooth speaker in the array \u2014 it rides their render "
      "clock.";
  ChromeBar bar(array.context);
  bar.resize(1100, 44);
  bar.show();
  // The tooltip is awaited rather than the disabled state, because a button can be disabled for
  // other reasons, such as having no channel routed.
  ASSERT_TRUE(runQtUntil([&] { return bar.startButton()->toolTip().toStdString() == why; }, 10))
      << bar.startButton()->toolTip().toStdString();
  EXPECT_FALSE(bar.startButton()->isEnabled());
  EXPECT_FALSE(store.canStart());
  const nlohmann::json state = store.remoteSnapshot(false);
  EXPECT_EQ(state["canStart"], false);
  EXPECT_EQ(state["startHelp"], why);
  // The remote command must be turned down outright, without the store entering its starting
  // state.
  EXPECT_FALSE(store.remoteCommand("startstop", nlohmann::json::object()));
  EXPECT_FALSE(store.starting.get());

  // With a speaker of this computer in the array again, the start is tried and plays.
  speakers = store.speakers.get();
  for (auto& d : speakers) {
    // One role on one channel of the built-in speaker is enough to lift the refusal; the node
    // stays routed beside it.
    if (d.id == SimAudioSystem::kSpeakerUID) d.chans[0].roles = RoleSet{Role::L};
  }
  store.speakers.set(speakers);
  EXPECT_TRUE(array.setLive(true)) << store.statusLabel();
  EXPECT_TRUE(array.setLive(false));
}
