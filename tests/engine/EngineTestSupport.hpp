#pragma once
// Shared set-up of the real-engine tests: in-memory settings, private support and Desktop
// folders, an empty node list, a main loop (host clock), the simulated audio system (manual
// pacing unless a test asks for real time) as the process's audio system, a manual clock for the engine, and a real engine; a
// start that waits for its completion on the main loop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "platform/system/BluetoothLinks.hpp"
#include "support/TempDir.hpp"

// A device routed with one channel per role, indices 0, 1, ... in order.
inline DeviceRenderState routedDevice(const std::string& uid, std::vector<Role> roles = {Role::L}) {
  DeviceRenderState d;
  d.uid = uid;
  for (size_t i = 0; i < roles.size(); ++i) d.channels.push_back(ChannelRender{int(i), RoleSet{roles[i]}, 0});
  return d;
}

// The two channels of the PipeWire fixture's "test-sink-a" routed left and right.
inline EngineState sinkAStereo() {
  DeviceRenderState d;
  d.uid = "test-sink-a";
  d.channels = {ChannelRender{0, RoleSet{Role::L}, 0}, ChannelRender{1, RoleSet{Role::R}, 0}};
  EngineState state;
  state.devices = {d};
  return state;
}

// Starts the engine and runs the loop until the start completes (at most 30 s): its error, or
// none; a start that never completes fails the test.
inline std::optional<EngineError> startAndWait(RealAudioEngine& engine, RunLoop& loop, const EngineState& request) {
  bool finished = false;
  std::optional<EngineError> error;
  engine.start(request, [&](std::optional<EngineError> e) {
    finished = true;
    error = e;
  });
  EXPECT_TRUE(loop.runUntil([&] { return finished; }, 30.0)) << "the start did not complete";
  return error;
}

class SimEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    MainLoop::setMain(manualMainLoop() ? static_cast<MainLoop*>(&manualMain) : &loop);
    SimAudioSystem::Options o;
    o.pacing = pacing();
    o.tapChannels = tapChannels();
    o.manualStartHostTime = simStartHostTime();
    sim = std::make_shared<SimAudioSystem>(o);
    setSharedAudioSystem(sim);
    bluetooth = std::make_shared<SimBluetoothLinks>();
    setSharedBluetoothLinks(bluetooth);
    arrange();
    engine = RealAudioEngine::make();
    clock.advance(1000);
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now(); }, {}, {}});
  }
  void TearDown() override {
    engine.reset();
    setSharedBluetoothLinks(nullptr);
    NetNode::setHostsOverride(std::nullopt);
    unsetenv("QUILLARY_SUPPORT_DIR");
    unsetenv("QUILLARY_DESKTOP_DIR");
  }
  // What a test arranges on the audio system before the engine is made.
  virtual void arrange() {}
  // The standard tap's channel count (2, 12 or 16).
  virtual uint32_t tapChannels() const { return 2; }
  // How the simulated audio system runs its cycles: when the test calls for them, or in real time.
  virtual SimAudioSystem::Pacing pacing() const { return SimAudioSystem::Pacing::manual; }
  // The simulated audio system's host time at its first IO cycle.
  virtual uint64_t simStartHostTime() const { return 1'000'000'000ull; }
  // True: the main loop is manualMain (its timers move only with manualMain.advance()).
  virtual bool manualMainLoop() const { return false; }

  // Runs the main loop until done() (work from other threads arrives on it); false after 20 s.
  bool runMainUntil(const std::function<bool()>& done) {
    if (!manualMainLoop()) return loop.runUntil(done, 20.0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      if (manualMain.drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Starts and waits for the completion on the main loop.
  std::optional<EngineError> start(const EngineState& request) {
    bool finished = false;
    std::optional<EngineError> result;
    engine->start(request, [&](std::optional<EngineError> error) {
      finished = true;
      result = error;
    });
    EXPECT_TRUE(runMainUntil([&] { return finished; })) << "the start did not complete";
    return result;
  }
  // The engine's clock with work it asks to run later kept in `later` until advanceLater() moves
  // the clock past it (a long wait on an injected clock).
  // wallStep sets the date apart from the host's steady time (a wall clock stepped by the user).
  void injectLater() {
    engine->setClockForTesting({[this] { return uint64_t(clock.now() * 1e9); }, [this] { return clock.now() + wallStep; },
                                [this](double seconds, std::function<void()> job) {
                                  std::lock_guard<std::mutex> l(laterMutex);
                                  later.push_back({clock.now() + seconds, std::move(job)});
                                },
                                {}});
  }
  // Moves the engine's clock on by `seconds` and runs on the main loop what fell due meanwhile.
  double wallStep = 0;
  void advanceLater(double seconds) {
    clock.advance(seconds);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> l(laterMutex);
      for (auto it = later.begin(); it != later.end();) {
        if (it->at <= clock.now()) {
          due.push_back(std::move(it->job));
          it = later.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& job : due) MainLoop::main().post(std::move(job));
    settle();
  }
  struct Later {
    double at;
    std::function<void()> job;
  };
  std::mutex laterMutex;
  std::vector<Later> later;

  // Lets queued listener events, notices and timers run.
  void settle(double seconds = 0.15) {
    if (manualMainLoop()) {
      manualMain.drain();
    } else {
      loop.runUntil([] { return false; }, seconds);
    }
  }

  TempDir dir;
  RunLoop loop;
  RunLoop manualMain{RunLoop::ClockKind::manual};
  RunLoop clock{RunLoop::ClockKind::manual};
  std::shared_ptr<SimAudioSystem> sim;
  std::shared_ptr<SimBluetoothLinks> bluetooth;
  std::shared_ptr<RealAudioEngine> engine;
};
