// The staged task runner on a manual clock: the refusal while the array plays, cancellation
// before a run, between pacing ticks and through a stage, the progress mapping of a failing
// task, the single completion on the main loop, the breadcrumbs and the roll-back hook.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TaskTestSupport.hpp"
#include "model/RoomEQLoader.hpp"

namespace {

constexpr double kRunnerTick = 1.6 / 24;  // three stages

class TaskRunner : public TaskEngineTest {
 protected:
  // Three stages that record that they ran; the one named in failAt throws.
  EngineTaskPlan threeStages(int failAt = -1) {
    EngineTaskPlan plan;
    for (int i = 0; i < 3; ++i) {
      plan.stages.push_back({"Stage " + std::to_string(i + 1) + "\u2026", [this, i, failAt] {
                               ran.push_back(i);
                               if (i == failAt) throw TaskFail("Stage " + std::to_string(i + 1) + " broke.");
                             }});
    }
    plan.rollBack = [this] {
      ++rollBacks;
      rollBackBeforeDone = doneCalls == 0;
    };
    return plan;
  }
  // runStaged on a worker thread, as run dispatches it.
  void runOnWorker(const EngineTaskPlan& plan) {
    worker = std::thread([this, plan] { engine->runStaged(plan, 1.6, recordProgress(), recordDone()); });
  }
  void TearDown() override {
    // A worker left asleep by a failed expectation is released: the cancel ends it.
    engine->cancelTask();
    for (int i = 0; i < 30 && worker.joinable(); ++i) sleeper.advance(1);
    if (worker.joinable()) worker.join();
    TaskEngineTest::TearDown();
  }
  std::string breadcrumbs() {
    std::ifstream in(RealAudioEngine::breadcrumbPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::thread worker;
  std::vector<int> ran;
  std::atomic<int> rollBacks{0};
  std::atomic<bool> rollBackBeforeDone{false};
};

EngineState usbRequest() {
  EngineState state;
  state.devices.push_back(routedDevice(SimAudioSystem::kUSBUID));
  return state;
}

}  // namespace

TEST_F(TaskRunner, RefusedAtOnceWhilePlayingAndNothingChanges) {
  ASSERT_EQ(start(usbRequest()), std::nullopt);
  EngineState other = usbRequest();
  other.devices.push_back(routedDevice(SimAudioSystem::kSoundbarUID));
  engine->run(TaskKind::reb, other, recordProgress(), recordDone());
  // On the caller's thread, before run returns.
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(doneText, "Stop the array before running maintenance.");
  ASSERT_TRUE(engine->lastStateForTesting());
  EXPECT_EQ(engine->lastStateForTesting()->devices.size(), 1u);
  settle(0.05);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(sleeper.started(), 0);
  engine->stop();
}

TEST_F(TaskRunner, ACancelBeforeRunDoesNotStopIt) {
  engine->cancelTask();
  engine->run(TaskKind::reb, usbRequest(), recordProgress(), recordDone());
  ASSERT_TRUE(driveUntilDone(kRunnerTick));
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(doneText, std::nullopt);
  EXPECT_TRUE(doneOnMain);
  ASSERT_FALSE(reports.empty());
  EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
}

TEST_F(TaskRunner, CancelDuringPacingEndsWithinOneTick) {
  runOnWorker(threeStages());
  for (int n = 1; n < 3; ++n) {
    ASSERT_TRUE(sleeper.waitForSleep(n));
    sleeper.advance(kRunnerTick);
  }
  ASSERT_TRUE(sleeper.waitForSleep(3));  // the first stage's third tick
  engine->cancelTask();
  sleeper.advance(kRunnerTick);
  ASSERT_TRUE(runMainUntil([&] { return doneCalls > 0; }));
  worker.join();
  EXPECT_EQ(doneText, "Canceled.");
  EXPECT_EQ(sleeper.started(), 3);  // no further tick
  EXPECT_EQ(ran, std::vector<int>{0});
  EXPECT_EQ(rollBacks, 1);
  EXPECT_TRUE(rollBackBeforeDone);
}

TEST_F(TaskRunner, FailingSecondStageReportsItsShareAndTheFailure) {
  std::filesystem::create_directories(std::filesystem::path(RealAudioEngine::breadcrumbPath()).parent_path());
  runOnWorker(threeStages(1));
  ASSERT_TRUE(driveUntilDone(kRunnerTick));
  worker.join();
  std::vector<double> fractions;
  for (const auto& r : reports) fractions.push_back(r.first);
  std::vector<double> want{0};
  for (int k = 1; k <= 8; ++k) want.push_back(k / 24.0);
  want.push_back(1.0 / 3);
  ASSERT_EQ(fractions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(fractions[i], want[i], 1e-12) << i;
  EXPECT_EQ(reports.back().second, "Stage 2\u2026");
  EXPECT_EQ(doneCalls, 1);
  EXPECT_EQ(doneText, "Stage 2 broke.");
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(rollBacks, 1);
  EXPECT_TRUE(rollBackBeforeDone);
  const std::string log = breadcrumbs();
  EXPECT_NE(log.find("stage 1/3: Stage 1\u2026\n"), std::string::npos);
  EXPECT_NE(log.find("stage 2/3: Stage 2\u2026\n"), std::string::npos);
  EXPECT_NE(log.find("FAILED at Stage 2\u2026: Stage 2 broke.\n"), std::string::npos);
  EXPECT_EQ(log.find("stage 3/3"), std::string::npos);
}

TEST_F(TaskRunner, SuccessEndsAtOneWithoutTextOnceAndNeverRollsBack) {
  std::filesystem::create_directories(std::filesystem::path(RealAudioEngine::breadcrumbPath()).parent_path());
  runOnWorker(threeStages());
  ASSERT_TRUE(driveUntilDone(kRunnerTick));
  worker.join();
  settle(0.05);
  EXPECT_EQ(doneCalls, 1);
  EXPECT_TRUE(doneOnMain);
  EXPECT_EQ(doneText, std::nullopt);
  EXPECT_EQ(reports.size(), 27u);  // per stage: its start and eight ticks
  EXPECT_DOUBLE_EQ(reports.back().first, 1.0);
  EXPECT_EQ(sleeper.started(), 24);
  EXPECT_EQ(rollBacks, 0);
  EXPECT_NE(breadcrumbs().find("completed all 3 stages\n"), std::string::npos);
}

TEST_F(TaskRunner, CancelSeenThroughAStageRollsBackOnceBeforeDone) {
  EngineTaskPlan plan = threeStages();
  // The second stage is cancelled while its body runs: the check after it ends the task.
  plan.stages[1].body = [this] {
    ran.push_back(1);
    engine->cancelTask();
  };
  runOnWorker(plan);
  ASSERT_TRUE(driveUntilDone(kRunnerTick));
  worker.join();
  EXPECT_EQ(doneText, "Canceled.");
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(sleeper.started(), 8);
  EXPECT_EQ(rollBacks, 1);
  EXPECT_TRUE(rollBackBeforeDone);
}

TEST_F(TaskRunner, NoStagesCompletesAtOnce) {
  runOnWorker(EngineTaskPlan{});
  ASSERT_TRUE(runMainUntil([&] { return doneCalls > 0; }));
  EXPECT_EQ(doneText, std::nullopt);
  EXPECT_TRUE(reports.empty());
}
