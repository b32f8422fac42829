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
    changed_.notify_all();
    changed_.wait(l, [&] { return now_ >= due; });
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
};

class TaskEngineTest : public SimEngineTest {
 protected:
  void SetUp() override {
    SimEngineTest::SetUp();
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); }, {},
                                [this](double s) { sleeper.sleep(s); }});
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
    int advanced = sleeper.started();
    while (doneCalls == 0) {
      if (std::chrono::steady_clock::now() > limit) return false;
      loop.runUntil([&] { return doneCalls > 0; }, 0.002);
      if (sleeper.started() > advanced) {
        ++advanced;
        sleeper.advance(tick);
      }
    }
    settle(0.05);
    return true;
  }

  ManualSleeper sleeper;
  std::vector<std::pair<double, std::string>> reports;
  int doneCalls = 0;
  std::optional<std::string> doneText;
  bool doneOnMain = false;
};
