/*
 * Pins down how the engine and discovery doubles behave, so that store tests can build on them.
 * The fixture installs a manually clocked run loop as the main loop; the engine double records
 * calls in order, while its start and task completions wait in that loop until drain runs them.
 * The discovery double answers directly from values the test sets, on whichever thread asks.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/RunLoop.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/store/ScriptedDiscovery.hpp"

namespace {

// TearDown clears the main loop pointer while loop still exists, because the member is destroyed
// later, with the fixture.
struct LoopFixture : ::testing::Test {
  RunLoop loop{RunLoop::ClockKind::manual};
  void SetUp() override { MainLoop::setMain(&loop); }
  void TearDown() override { MainLoop::setMain(nullptr); }
};

using StoreDoubles = LoopFixture;

}  // namespace

TEST_F(StoreDoubles, RecordingEngineDeliversOnTheNextTurnAndRecordsTheExactOrder) {
  RecordingEngine engine;
  engine.script.startResult = EngineError::tapMissing();
  // The outer optional says whether the callback ran, the inner one carries its error, so a start
  // that succeeded differs from one not yet answered. done below works the same way.
  std::optional<std::optional<EngineError>> started;
  EngineState state;
  engine.start(state, [&](std::optional<EngineError> error) { started = error; });
  EXPECT_FALSE(started);  // never inside start
  loop.drain();
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, EngineError::tapMissing());

  engine.apply(state);
  engine.applyLive(state);
  engine.setMasterVolume(0.5);
  engine.setTapLayout(TapLayout::atmos714);
  engine.setB31OutsideLoop(true);
  engine.setLayoutRenderOn(false);
  std::vector<std::string> progress;
  std::optional<std::optional<std::string>> done;
  engine.run(TaskKind::tun, state, [&](double f, const std::string& s) { progress.push_back(s + std::to_string(int(f * 100))); },
             [&](std::optional<std::string> m) { done = m; });
  // The callback joins the text and the whole percentage: 0.5 * 100 gives "sweep 50".
  engine.progressTask(0.5, "sweep ");
  engine.cancelTask();
  EXPECT_FALSE(done);
  loop.drain();
  EXPECT_EQ(progress, (std::vector<std::string>{"sweep 50"}));
  EXPECT_EQ(done, std::optional<std::string>("Canceled."));
  engine.stop();
  EXPECT_TRUE(engine.playDemo([] {}));

  EXPECT_EQ(engine.callNames(),
            (std::vector<std::string>{"start", "apply", "applyLive", "masterVolume", "setTapLayout", "b31OutsideLoop",
                                      "layoutRenderOn", "run", "cancelTask", "stop", "playDemo"}));
  // Indexes count from zero in the list above: 4 is setTapLayout and 7 is run, which also records
  // the state it was given.
  EXPECT_EQ(engine.calls()[4].arg, "7.1.4");
  EXPECT_EQ(engine.calls()[7].arg, "tun");
  EXPECT_TRUE(engine.calls()[7].state.has_value());

  bool demoEnded = false;
  engine.script.playDemoAccepts = false;
  EXPECT_FALSE(engine.playDemo([&] { demoEnded = true; }));
  engine.endDemo();  // the accepted demo of before
  loop.drain();
  EXPECT_FALSE(engine.demoPlaying());
  engine.script.simulated = false;
  EXPECT_FALSE(engine.isSimulated());
}

TEST_F(StoreDoubles, ScriptedDiscoveryAnswersCountsAndRecordsThreads) {
  ScriptedDiscovery discovery;
  EXPECT_FALSE(discovery.isNull());
  discovery.devices = {RealOutputDevice{"uid-a", 7, "A", 2, 48000, DeviceTransport::usb, 3}};
  discovery.setBattery("Buds", 40);
  EXPECT_EQ(discovery.scan().size(), 1u);
  EXPECT_EQ(discovery.scanCount(), 1);
  std::optional<int> battery;
  std::thread::id worker;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    battery = discovery.batteryPercent("Buds");
  });
  // battery and worker are written by the thread, so they may be read only after the join.
  t.join();
  EXPECT_EQ(battery, 40);
  EXPECT_EQ(discovery.batteryThreads(), std::vector<std::thread::id>{worker});
  EXPECT_EQ(discovery.batteryPercent("Other"), std::nullopt);
  int fired = 0;
  discovery.setOnDevicesChanged([&] { ++fired; });
  discovery.fireDevicesChanged();
  EXPECT_EQ(fired, 1);
}
