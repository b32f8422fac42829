// The engine contract as the simulated engine answers it: pinned answers, stored switches,
// start, and simulated tasks on the main loop.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model/MockAudioEngine.hpp"
#include "platform/RunLoop.hpp"

namespace {

// A manual main loop for the test's duration.
struct ManualMain {
  // On a manual clock time moves only when the test calls advance, so timed steps can be checked
  // without real waiting.
  RunLoop loop{RunLoop::ClockKind::manual};
  // Only a pointer is handed over, so this object has to outlive the engine under test. Declaring
  // it first in each test does that, because locals are destroyed in reverse order.
  ManualMain() { MainLoop::setMain(&loop); }
  ~ManualMain() { MainLoop::setMain(nullptr); }
};

// Both callbacks append instead of overwriting, so a test can check the order of progress reports
// and notice a second done call.
struct TaskLog {
  std::vector<std::pair<double, std::string>> progress;
  std::vector<std::optional<std::string>> done;
};

// The callbacks hold log by reference, so the log must stay alive for as long as the loop can
// still deliver a report.
void runTask(MockAudioEngine& engine, TaskLog& log, TaskKind kind = TaskKind::cal) {
  engine.run(
      kind, EngineState{}, [&](double f, const std::string& stage) { log.progress.push_back({f, stage}); },
      [&](std::optional<std::string> message) { log.done.push_back(message); });
}

}  // namespace

TEST(engine_contract, MockPinnedAnswersAndStoredSwitches) {
  ManualMain main;
  MockAudioEngine engine;
  AudioEngine& e = engine;
  EXPECT_TRUE(e.isSimulated());
  EXPECT_DOUBLE_EQ(e.masterVolume(), 1.0);
  e.setMasterVolume(0.5);
  // Volume scales each pinned level linearly: at 0.5 the levels are 0.21, 0.15 and 0.155.
  EXPECT_EQ(e.busLevels(), (BusLevels{0.5 * 0.42, 0.5 * 0.30, 0.5 * 0.31}));
  e.setMasterVolume(1.0);
  EXPECT_EQ(e.busLevels(), (BusLevels{0.42, 0.30, 0.31}));
  EXPECT_EQ(e.engineLatency(), "1.9 ms");
  EXPECT_EQ(e.sampleRateKHz(), 48);
  EXPECT_EQ(e.sourceMode(), "stereo 2.0 → upmix");
  EXPECT_EQ(e.latencyProvenance("any"), "est");
  EXPECT_TRUE(e.playingReport("any", true).empty());
  EXPECT_TRUE(e.playingReport("any", false).empty());
  EXPECT_EQ(e.supportedTasks(), (std::set<TaskKind>{TaskKind::cal, TaskKind::tun, TaskKind::reb}));
  EXPECT_EQ(e.measurement("any"), DeviceMeasurement{});
  EXPECT_FALSE(e.tuneCurve("any"));
  EXPECT_TRUE(e.activeFolds().empty());
  EXPECT_EQ(e.tapLayoutReport().line(), TapLayoutReport().line());
  EXPECT_FALSE(e.playDemo([] {}));
  EXPECT_TRUE(e.nodeClockLocked());

  bool b31 = e.b31OutsideLoop();
  // Flipping whatever value came back first makes the check independent of the default; a setter
  // that did nothing would fail.
  e.setB31OutsideLoop(!b31);
  EXPECT_EQ(e.b31OutsideLoop(), !b31);
  e.setLayoutRenderOn(true);
  EXPECT_TRUE(e.layoutRenderOn());
  std::string noticed;
  e.setOnNotice([&](const std::string& s) { noticed = s; });
  ASSERT_TRUE(e.onNotice());
  e.onNotice()("hello");
  EXPECT_EQ(noticed, "hello");

  // Synthetic meters stay within 0...1 and follow the master volume.
  for (double t : {0.0, 0.3, 1.1}) {
    main.loop.advance(t);
    EXPECT_GE(e.rms("dev"), 0.0);
    EXPECT_LE(e.rms("dev"), 1.0);
    EXPECT_GT(e.channelRms("dev", 1), 0.0);
  }
  e.setMasterVolume(0);
  EXPECT_EQ(e.rms("dev"), 0.0);
}

TEST(engine_contract, MockStartSucceedsOnTheMainLoop) {
  ManualMain main;
  MockAudioEngine engine;
  int calls = 0;
  // Starts out holding an error, so the last check passes only if the callback really wrote an
  // empty result.
  std::optional<EngineError> error = EngineError::tapMissing();
  engine.start(EngineState{}, [&](std::optional<EngineError> e) {
    ++calls;
    error = e;
  });
  EXPECT_EQ(calls, 0);  // delivered on the loop, not inside start()
  main.loop.drain();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(error);
}

TEST(engine_contract, MockTaskReportsProgressThenExactlyOneDone) {
  ManualMain main;
  MockAudioEngine engine;
  TaskLog log;
  runTask(engine, log);
  EXPECT_TRUE(engine.taskRunning());
  main.loop.drain();
  // A drain with the clock still at its start delivers just the 0.0 report; the later ones need
  // time to pass.
  ASSERT_EQ(log.progress.size(), 1u);
  EXPECT_EQ(log.progress[0].first, 0.0);
  // The extra hundredth puts the clock past the end of the task instead of exactly on it.
  main.loop.advance(MockAudioEngine::kTaskSeconds + 0.01);
  main.loop.drain();
  ASSERT_EQ(log.done.size(), 1u);
  EXPECT_EQ(log.done[0], std::nullopt);
  ASSERT_GE(log.progress.size(), 4u);
  for (size_t i = 1; i < log.progress.size(); ++i) EXPECT_GE(log.progress[i].first, log.progress[i - 1].first);
  EXPECT_EQ(log.progress.back().first, 1.0);
  // The ellipsis takes three bytes in UTF-8, hence the 3. A stage text shorter than that would
  // wrap the unsigned subtraction and make substr throw.
  for (const auto& p : log.progress) EXPECT_EQ(p.second.substr(p.second.size() - 3), "…");
  EXPECT_FALSE(engine.taskRunning());
  // Ten more seconds would bring out a leftover timer that reported done twice.
  main.loop.advance(10);
  main.loop.drain();
  EXPECT_EQ(log.done.size(), 1u);
}

TEST(engine_contract, MockCancelEndsTheTaskWithCanceled) {
  ManualMain main;
  MockAudioEngine engine;
  TaskLog log;
  runTask(engine, log, TaskKind::tun);
  main.loop.advance(0.6);
  // Counted before the cancel, so the comparison below shows that neither the cancel nor later
  // time adds progress.
  size_t progressBefore = log.progress.size();
  engine.cancelTask();
  main.loop.drain();
  ASSERT_EQ(log.done.size(), 1u);
  EXPECT_EQ(log.done[0], std::optional<std::string>("Canceled."));
  main.loop.advance(10);
  main.loop.drain();
  EXPECT_EQ(log.done.size(), 1u);
  EXPECT_EQ(log.progress.size(), progressBefore);
  // Cancelling with no task does nothing visible.
  engine.cancelTask();
  main.loop.drain();
  EXPECT_EQ(log.done.size(), 1u);
}

TEST(engine_contract, MockSecondTaskWhileOneRunsFailsAndTheFirstGoesOn) {
  ManualMain main;
  MockAudioEngine engine;
  TaskLog first, second;
  runTask(engine, first);
  // The refusal arrives through the second task's own done callback, with no progress, and leaves
  // the first task's callbacks in place.
  runTask(engine, second, TaskKind::reb);
  main.loop.drain();
  ASSERT_EQ(second.done.size(), 1u);
  EXPECT_EQ(second.done[0], std::optional<std::string>("Another task is running."));
  EXPECT_TRUE(second.progress.empty());
  main.loop.advance(MockAudioEngine::kTaskSeconds + 0.01);
  main.loop.drain();
  ASSERT_EQ(first.done.size(), 1u);
  EXPECT_EQ(first.done[0], std::nullopt);
}

// The shared engine-contract suite on the simulated engine.
#include "support/EngineContractConformance.inc"

namespace {

struct MockEnv : EngineContractEnv {
  MockEnv() {
    // The loop is registered before the engine is built, and the destructor undoes this in
    // reverse: the engine goes while its main loop is still set.
    MainLoop::setMain(&main);
    engine = std::make_shared<MockAudioEngine>();
  }
  ~MockEnv() override {
    engine.reset();
    MainLoop::setMain(nullptr);
  }
};

}  // namespace

// The setup carries a factory, not a finished environment, so each call builds a new engine and
// loop and no state passes between tests.
INSTANTIATE_TEST_SUITE_P(mock, EngineContract,
                         ::testing::Values(EngineContractSetup{"mock", [] { return std::make_unique<MockEnv>(); }}));
