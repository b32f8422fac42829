#pragma once
// Shared set-up of the engine task tests: a sleep on a manual clock for the runner's pacing ticks
// (a worker blocks in it until the test moves the time), and a fixture that records a task's
// progress reports and its completion as they reach the main loop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "EngineTestSupport.hpp"

class ManualSleeper {
 public:
  void sleep(double seconds) {
    std::unique_lock<std::mutex> l(mutex_);
    const double due = now_ + seconds - 1e-9;
    ++started_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(l, [&] { return now_ >= due; });
    --waiting_;
  }
  // How many sleeps are waiting for the time to move now.
  int waiting() {
    std::lock_guard<std::mutex> l(mutex_);
    return waiting_;
  }
  // Waits (20 s at most) until the n-th sleep has begun; true when it has.
  bool waitForSleep(int n) {
    std::unique_lock<std::mutex> l(mutex_);
    return changed_.wait_for(l, std::chrono::seconds(20), [&] { return started_ >= n; });
  }
  void advance(double seconds) {
    std::lock_guard<std::mutex> l(mutex_);
    now_ += seconds;
    changed_.notify_all();
  }
  int started() {
    std::lock_guard<std::mutex> l(mutex_);
    return started_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  double now_ = 0;
  int started_ = 0;
  int waiting_ = 0;
};

class TaskEngineTest : public SimEngineTest {
 protected:
  static constexpr int kTaskLimitSeconds = 60;
  void SetUp() override {
    SimEngineTest::SetUp();
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); }, {},
                                [this](double s) { sleeper.sleep(s); }});
  }
  void TearDown() override {
    // A task a failed expectation left running is cancelled and its pacing released.
    engine->cancelTask();
    for (int i = 0; i < 50 && doneCalls == 0 && sleeper.started() > 0; ++i) {
      sleeper.advance(1);
      loop.runUntil([&] { return doneCalls > 0; }, 0.01);
    }
    SimEngineTest::TearDown();
  }

  RealAudioEngine::TaskProgress recordProgress() {
    return [this](double fraction, const std::string& stage) { reports.emplace_back(fraction, stage); };
  }
  RealAudioEngine::TaskDone recordDone() {
    return [this](std::optional<std::string> message) {
      ++doneCalls;
      doneText = std::move(message);
      doneOnMain = loop.isLoopThread();
    };
  }
  // Moves the manual clock through every pacing tick as the worker reaches it, until done (the
  // main loop runs meanwhile in short slices, as the worker's sleeps do not wake it).
  bool driveUntilDone(double tick) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (doneCalls == 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      loop.runUntil([&] { return doneCalls > 0; }, 0.002);
      // A sleep still waking from the last move may be counted again: a second move is harmless.
      if (sleeper.waiting() > 0) sleeper.advance(tick);
    }
    settle(0.05);
    return true;
  }

  // The microphone hears the room: the given paths and a little seeded noise.
  void room(std::vector<SimRoomPath> paths, uint32_t seed = 7) {
    SimRoom r;
    r.paths = std::move(paths);
    r.noiseAmplitude = 1e-4f;
    r.seed = seed;
    ASSERT_TRUE(sim->setRoom(SimAudioSystem::kMicrophoneUID, r));
  }
  // The room's three speakers, heard 2, 12 and 5 ms after they play.
  static std::vector<SimRoomPath> threeSpeakerPaths() {
    return {{SimAudioSystem::kUSBUID, 0, 0.5f, 96, 0, {}},
            {SimAudioSystem::kSoundbarUID, 0, 0.5f, 576, 0, {}},
            {SimAudioSystem::kSpeakerUID, 0, 0.5f, 240, 0, {}}};
  }
  // Those three speakers in the room and routed, in that order.
  EngineState threeSpeakers() {
    room(threeSpeakerPaths(), 3);
    EngineState state;
    for (const auto& path : threeSpeakerPaths()) state.devices.push_back(routedDevice(path.deviceUID));
    return state;
  }
  // Runs a measuring task: once its IO has started the simulated clock moves (unless the array is
  // frozen: it then pulls no audio), the main loop runs in short slices, eachTurn runs, and the
  // pacing ticks move as the worker reaches them. Returns done's text.
  std::optional<std::string> runDriven(TaskKind kind, const EngineState& state, double tick,
                                       const std::function<void()>& eachTurn = {}, bool freezeArray = false) {
    doneCalls = 0;
    engine->run(kind, state, recordProgress(), recordDone());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(kTaskLimitSeconds);
    const uint64_t startsBefore = sim->ioStartCalls();
    while (doneCalls == 0 && std::chrono::steady_clock::now() < limit) {
      // The clock moves once the pass has started its IO, so captures begin near its start.
      if (!freezeArray && sim->ioStartCalls() > startsBefore) sim->runCycles(4);
      loop.runUntil([&] { return doneCalls > 0; }, 0.0002);
      if (eachTurn) eachTurn();
      if (sleeper.waiting() > 0) sleeper.advance(tick);
    }
    EXPECT_EQ(doneCalls, 1) << "the task did not finish"
                            << (reports.empty() ? std::string() : " (last stage: " + reports.back().second + ")");
    settle(0.05);
    return doneText;
  }

  ManualSleeper sleeper;
  std::vector<std::pair<double, std::string>> reports;
  int doneCalls = 0;
  std::optional<std::string> doneText;
  bool doneOnMain = false;
};
