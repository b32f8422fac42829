// A window nobody sees costs no frames: while a followed window that was shown is hidden or
// minimised, its frame clocks and transition frames stop and tick-only store deliveries wait; they
// come back when it shows again (one owed refresh, not one per missed tick).
#include <gtest/gtest.h>

#include <QWidget>
#include <functional>

#include "support/ui/UiFixture.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/WindowPresence.hpp"

class WindowPresenceTest : public UiFixture {};

TEST_F(WindowPresenceTest, FramesAndMeterRefreshesPauseWhileTheWindowIsNotPresented) {
  QWidget window;
  window.resize(200, 100);
  WindowPresence::shared().follow(&window);
  auto* view = new QWidget(&window);
  FrameClock clock;
  clock.request(view);
  TransitionFrames frames(view);
  int refreshes = 0;
  context().storeSignal->watch(view, storeChanges({StoreProp::tick}), [&] { ++refreshes; });

  struct Step {
    const char* name;
    std::function<void()> act;
    bool presented;
    int refreshesAfterTick;  // the refreshes counted once a tick went by in that state
  };
  const std::vector<Step> steps = {
      {"not shown yet (being built)", [] {}, true, 1},
      {"shown", [&] { window.show(); }, true, 2},
      {"minimised", [&] { window.showMinimized(); }, false, 2},
      {"restored", [&] { window.showNormal(); }, true, 4},
      {"hidden", [&] { window.hide(); }, false, 4},
      {"shown again", [&] { window.show(); }, true, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    QCoreApplication::processEvents();
    EXPECT_EQ(WindowPresence::shared().presented(view), step.presented);
    frames.start([] { return true; });
    EXPECT_EQ(clock.running(), step.presented);
    EXPECT_EQ(frames.active(), step.presented);
    EXPECT_TRUE(clock.requested());
    bumpTick();
    drainLoop();
    EXPECT_EQ(refreshes, step.refreshesAfterTick);
  }
  frames.start([] { return false; });
}

TEST_F(WindowPresenceTest, WindowsNotFollowedCountAsPresented) {
  QWidget loose;
  FrameClock clock;
  clock.request(&loose);
  EXPECT_TRUE(WindowPresence::shared().presented(&loose));
  EXPECT_TRUE(clock.running());
  clock.release(&loose);
  EXPECT_FALSE(clock.running());
}
