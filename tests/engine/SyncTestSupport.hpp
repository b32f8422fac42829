#pragma once
// Shared set-up of the sync-cycle tests: a started engine with sync tracking on a manual main
// loop (timers never fire by themselves: each test runs its cycles itself), one cycle driven on
// a worker while the test thread runs the simulated clock, and the cycle's debug file.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "EngineTestSupport.hpp"
#include "measure/MicCapture.hpp"
#include "model/RoomEQLoader.hpp"

// What the system plays into the tap (the programme): 8 s of independent noise on each channel,
// kept below about 4 kHz so that it leaves the pilot band quiet, looped.
inline void playProgramme(SimAudioSystem& sim) {
  constexpr size_t kFrames = 8 * 48000;
  std::vector<float> samples(kFrames * 2);
  uint32_t state = 12345;
  double y[2][4] = {};
  const double alpha = 1.0 - std::exp(-2 * M_PI * 4000 / 48000.0);
  for (size_t i = 0; i < kFrames; ++i) {
    for (int c = 0; c < 2; ++c) {
      state = state * 1664525u + 1013904223u;
      double x = (double(state >> 8) / double(1u << 24) - 0.5) * 1.2;
      for (double& pole : y[c]) x = pole += alpha * (x - pole);
      samples[i * 2 + size_t(c)] = float(x);
    }
  }
  ASSERT_TRUE(sim.setInputSignal(SimAudioSystem::kTapUID, SimSignal::fromSamples(std::move(samples), 2, true)));
}

class SyncCycleTestBase : public SimEngineTest {
 protected:
  bool manualMainLoop() const override { return true; }
  // Host times as after some uptime, so the first waits of the tracker have passed.
  uint64_t simStartHostTime() const override { return 1000'000'000'000ull; }
  // The microphone's capture is paced by the simulated clock this thread runs (cycle()), not
  // by the wall's: a busy machine under a sanitizer can take several times the recording time
  // to run it, so the capture's wall-clock limit is widened for these tests.
  static constexpr double kCaptureSlackSeconds = 120;
  double normalCaptureSlack = 0;
  // The engine's host time is the simulated audio system's (the recordings' time base), moved
  // on by what the test skips with clock.advance().
  void SetUp() override {
    normalCaptureSlack = MicCapture::timeoutSlackSeconds();
    MicCapture::setTimeoutSlackForTesting(kCaptureSlackSeconds);
    SimEngineTest::SetUp();
    const double start = clock.now();
    engine->setClockForTesting({[this, start] { return sim->hostTimeNow() + uint64_t((clock.now() - start) * 1e9); },
                                [this] { return clock.now(); }});
  }
  // Starts with the devices routed (one channel each), sync tracking on.
  void startWith(const std::vector<std::string>& uids) {
    EngineState state;
    for (const auto& uid : uids) state.devices.push_back(routedDevice(uid));
    state.syncTracking = true;
    startWithState(state);
  }
  void startWithState(const EngineState& state) {
    std::filesystem::create_directories(std::filesystem::path(RoomEQLoader::v2Path()).parent_path());
    ASSERT_EQ(start(state), std::nullopt);
    manualMain.drain();
  }
  void TearDown() override {
    engine->stop();
    manualMain.drain();
    SimEngineTest::TearDown();
    MicCapture::setTimeoutSlackForTesting(normalCaptureSlack);
  }
  // One cycle on a worker while this thread drives the simulated clock (running midway after
  // that many simulated IO cycles); then the main loop runs.
  static constexpr int kMicrophoneWaitMs = 2000;
  void cycle(std::function<void()> midway = nullptr, int after = 100) {
    std::atomic<bool> finished{false};
    std::thread worker([&] {
      engine->syncCycleForTesting();
      finished = true;
    });
    // The clock runs until the microphone has recorded, then stands while the cycle measures, so
    // that the render rings still hold the recording (in a room they move on only as much as the
    // measurement takes) and every cycle lasts the same simulated time.
    // Until the microphone starts, the clock waits for the worker to reach it (a slow worker, as
    // under a sanitizer on a busy machine, would otherwise start recording later in the pilot
    // cycle than a real one does); it steps anyway once the worker has had a while, in case the
    // cycle waits on the render first.
    bool started = false, recorded = false;
    const auto begun = std::chrono::steady_clock::now();
    for (int n = 0; !finished;) {
      const bool recording = sim->ioRunning(SimAudioSystem::kMicrophoneUID);
      started = started || recording;
      recorded = recorded || (started && !recording);
      const bool waitingForTheMicrophone =
          !started && std::chrono::steady_clock::now() - begun < std::chrono::milliseconds(kMicrophoneWaitMs);
      if (!waitingForTheMicrophone) {
        if (n == after && midway) midway();
        if (!recorded) sim->runCycles(1);
        ++n;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    worker.join();
    manualMain.drain();
  }
  std::string debugFile() {
    std::ifstream in(std::filesystem::path(RoomEQLoader::v2Path()).parent_path() / "sync_debug.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};
