// The room stage over the real engine on the simulated audio system: a tone in the tap, two
// speakers routed, Qt's loop on the host clock. Once the array plays, each routed node glows
// and has a beam; after Stop the beams are gone.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>

#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/TempDir.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/RunQtUntil.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/listen/SoundstageView.hpp"

namespace {

namespace R = StageRules;

int beamCount(const PaintRecorder& r) {
  int n = 0;
  for (const auto& s : r.of(PaintRecord::Kind::stroke)) n += s.dashes == QVector<qreal>{1, 5};
  return n;
}

int glowCount(const PaintRecorder& r) {
  int n = 0;
  // The glow is drawn from a prepared image.
  for (const auto& f : r.of(PaintRecord::Kind::image)) n += f.rect.width() >= 120;
  return n;
}

}  // namespace

class StageSim : public UiFixture {
 protected:
  MainLoop& mainLoop() override { return hostLoop; }
  void drainLoop() override { hostLoop.drain(); }

  void SetUp() override {
    UiFixture::SetUp();
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
    sim = std::make_shared<SimAudioSystem>();  // IO cycles at the real rate on a thread of its own
    setSharedAudioSystem(sim);
  }
  void TearDown() override {
    UiFixture::TearDown();
    setSharedAudioSystem(nullptr);
    unsetenv("QUILLARY_SUPPORT_DIR");
    unsetenv("QUILLARY_DESKTOP_DIR");
  }

  TempDir dir;
  QtMainLoop hostLoop{QtMainLoop::ClockKind::host};
  std::shared_ptr<SimAudioSystem> sim;
};

TEST_F(StageSim, RoutedNodesGlowAndBeamWhileTheArrayPlays) {
  store = makeStore(false, RealAudioEngine::make(), std::make_shared<AudioSystemDiscovery>());
  storeSignal = std::make_unique<StoreSignal>(store);
  UiContext ctx = context();
  ctx.store = store;
  ctx.storeSignal = storeSignal.get();

  std::vector<std::string> routed;
  for (const auto& d : store->speakers.get()) {
    if (d.id == SimAudioSystem::kSpeakerUID || d.id == SimAudioSystem::kUSBUID) routed.push_back(d.id);
  }
  ASSERT_EQ(routed.size(), 2u);
  store->dropRole(Role::L, routed[0]);
  store->dropRole(Role::R, routed[1]);
  sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(440, 0.3f));

  SoundstageView stage(ctx);
  stage.resize(1000, 700);
  store->startStop();
  ASSERT_TRUE(runQtUntil([&] { return store->live.get(); }, 10)) << store->lastNotice.get().value_or("no notice");

  const bool glowing = runQtUntil(
      [&] {
        auto rec = PaintRecorder::record(stage, QSize(1000, 700));
        for (const std::string& id : routed) {
          if (!R::glowShown(stage.node(id)->level.env(MainLoop::main().now()))) return false;
        }
        return glowCount(*rec) >= 2 && beamCount(*rec) == 2;
      },
      10);
  EXPECT_TRUE(glowing);

  store->startStop();
  ASSERT_TRUE(runQtUntil([&] { return !store->live.get(); }, 10));
  EXPECT_EQ(beamCount(*PaintRecorder::record(stage, QSize(1000, 700))), 0);
}
