// The folds and dynamics sections over the real engine on the simulated audio system: the
// built-in speaker is routed left and right, and Qt's loop runs in real time.
#include <gtest/gtest.h>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/SimArray.hpp"
#include "ui/engineer/EngineerSections.hpp"

TEST(EngineerFoldsSim, FoldsAndLimiterRowsFollowStartAndStop) {
  SimArray array;
  ASSERT_TRUE(array.tapFed);
  ASSERT_TRUE(array.routeBuiltIn());
  AppStore& store = *array.store;
  EngineerFolds folds(array.context);
  EngineerDynamics dynamics(array.context);

  ASSERT_TRUE(array.setLive(true)) << store.statusLabel();
  const int64_t tick = store.tick.get();
  ASSERT_TRUE(runQtUntil([&] { return store.tick.get() >= tick + 2; }, 10));
  EXPECT_EQ(folds.lines(), store.engine->activeFolds());
  if (folds.lines().empty()) {
    EXPECT_NE(PaintRecorder::record(folds, QSize(300, 60))->findText("no folds \u2014 every lane has a carrier"), nullptr);
  }
  ASSERT_EQ(dynamics.limiterRows().size(), 1u);
  EXPECT_EQ(dynamics.limiterRows()[0].id, SimAudioSystem::kSpeakerUID);

  ASSERT_TRUE(array.setLive(false));
  runQtUntil([] { return false; }, 0.05);
  EXPECT_TRUE(folds.lines().empty());
  EXPECT_NE(PaintRecorder::record(folds, QSize(300, 60))->findText("start the array to see the plan's folds"), nullptr);
  EXPECT_DOUBLE_EQ(dynamics.ride(), 0);
}
