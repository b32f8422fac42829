// The sync tracker's schedule on a manual main loop: the first cycle 5 s after the start, the
// next one 0.6 s, 8 s or 20 s after each finish by the streaks, the 23 s trigger, the busy check,
// the end of the chain once tracking is no longer wanted and "off" kept after the stop. The
// cycles run a stub in place of their work.
#include <atomic>

#include "EngineTestSupport.hpp"
#include "support/Waiting.hpp"

namespace {

class SyncSchedule : public SimEngineTest {
 protected:
  bool manualMainLoop() const override { return true; }
  void SetUp() override {
    SimEngineTest::SetUp();
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); },
                                [this](double s, std::function<void()> job) {
                                  {
                                    std::lock_guard<std::mutex> l(delaysLock);
                                    delays.push_back(s);
                                  }
                                  manualMain.schedule(s, 0, std::move(job));
                                }});
    engine->setSyncCycleStubForTesting([this] { ++cycles; });
    EngineState state;
    state.devices = {routedDevice(SimAudioSystem::kSpeakerUID), routedDevice(SimAudioSystem::kUSBUID)};
    state.syncTracking = true;
    ASSERT_EQ(start(state), std::nullopt);
    manualMain.drain();
  }
  void TearDown() override {
    engine->stop();
    manualMain.drain();
    SimEngineTest::TearDown();
  }
  std::vector<double> scheduled() {
    std::lock_guard<std::mutex> l(delaysLock);
    return delays;
  }
  // Advances the main loop and waits until the cycles it dispatched ran.
  void advanceTo(double seconds, int expectedCycles) {
    manualMain.advance(seconds);
    ASSERT_TRUE(waitFor([&] { return cycles.load() == expectedCycles; })) << cycles.load();
    // The finish schedules the next cycle right after the stub.
    ASSERT_TRUE(waitFor([&] { return scheduled().size() == size_t(expectedCycles) + 1; }));
  }

  std::mutex delaysLock;
  std::vector<double> delays;
  std::atomic<int> cycles{0};
};

TEST_F(SyncSchedule, FirstCycleFiveSecondsAfterTheStartThenBackToBack) {
  EXPECT_TRUE(engine->syncTimerForTesting());
  EXPECT_EQ(engine->syncStatus(), "listening\u2026");
  EXPECT_EQ(scheduled(), std::vector<double>{5.0});
  manualMain.advance(4.9);
  EXPECT_EQ(cycles.load(), 0);
  advanceTo(0.1, 1);
  EXPECT_EQ(scheduled().back(), 0.6);
  advanceTo(0.6, 2);
  EXPECT_EQ(scheduled().back(), 0.6);
}

TEST_F(SyncSchedule, DelayAfterAFinishFollowsTheStreaks) {
  struct Case {
    RealAudioEngine::SyncStreaksForTesting streaks;
    double delay;
  };
  const Case cases[] = {
      {{0, 0, 0}, 0.6},  {{3, 0, 0}, 0.6},  {{4, 0, 0}, 8.0},  {{0, 10, 0}, 0.6},
      {{0, 11, 0}, 8.0}, {{0, 0, 2}, 0.6},  {{0, 0, 3}, 20.0}, {{4, 11, 3}, 20.0},
  };
  for (const auto& c : cases) {
    engine->setSyncStreaksForTesting(c.streaks);
    engine->syncCycleForTesting();
    EXPECT_EQ(scheduled().back(), c.delay) << c.streaks.micFail << " " << c.streaks.miss << " " << c.streaks.lock;
  }
}

TEST_F(SyncSchedule, TriggerDuringACycleReturnsAtOnceAndSchedulesNothing) {
  int inner = 0;
  engine->setSyncCycleStubForTesting([&] {
    engine->syncCycleForTesting();  // a second trigger while this cycle is busy
    ++inner;
  });
  const size_t before = scheduled().size();
  engine->syncCycleForTesting();
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(scheduled().size(), before + 1);
}

TEST_F(SyncSchedule, TheRepeatingTimerTriggersToo) {
  engine->setSyncStreaksForTesting({0, 0, 3});  // locked: the chain waits 20 s
  advanceTo(5.0, 1);
  EXPECT_EQ(scheduled().back(), 20.0);
  manualMain.advance(17.9);
  EXPECT_EQ(cycles.load(), 1);
  advanceTo(0.1, 2);  // 23 s after the start
}

TEST_F(SyncSchedule, ChainEndsOnceTrackingIsNotWantedAndOffStays) {
  engine->stop();
  manualMain.drain();
  EXPECT_FALSE(engine->syncTimerForTesting());
  EXPECT_EQ(engine->syncStatus(), "off");
  const size_t before = scheduled().size();
  engine->syncCycleForTesting();
  EXPECT_EQ(scheduled().size(), before);
  // A status a late cycle computes never replaces "off".
  engine->postSyncStatusForTesting("a speaker wasn't heard \u2014 retrying\u2026");
  manualMain.drain();
  EXPECT_EQ(engine->syncStatus(), "off");
  // The first cycle, still pending on the loop, runs and schedules nothing.
  manualMain.advance(30);
  EXPECT_TRUE(waitFor([&] { return cycles.load() >= 1; }));
  EXPECT_EQ(scheduled().size(), before);
}

}  // namespace
