// The audio-server restart listener on the simulated backend: the test call fires it, through
// the main loop when registered with a main-loop executor.
#include <gtest/gtest.h>

#include "platform/RunLoop.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

TEST(AudioServiceRestart, SimulatedRestartFiresTheListenerOnTheMainLoop) {
  RunLoop loop;
  MainLoop::setMain(&loop);
  SimAudioSystem sim;
  int fired = 0;
  bool onLoop = false;
  AudioListenerID id = 0;
  ASSERT_EQ(sim.addListener(
                kSystemObjectId, AudioProperty::serviceRestarted,
                [](std::function<void()> work) { MainLoop::main().post(std::move(work)); },
                [&] {
                  ++fired;
                  onLoop = loop.isLoopThread();
                },
                &id),
            AudioError::ok);
  sim.restartService();
  EXPECT_TRUE(loop.runUntil([&] { return fired == 1; }, 20));
  EXPECT_TRUE(onLoop);
  loop.runFor(0.05);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(sim.removeListener(id), AudioError::ok);
  MainLoop::setMain(nullptr);
}

TEST(AudioServiceRestart, OnlyTheSystemObjectCarriesIt) {
  SimAudioSystem sim;
  AudioListenerID id = 0;
  auto device = sim.deviceIDs().front();
  EXPECT_EQ(sim.addListener(device, AudioProperty::serviceRestarted, nullptr, [] {}, &id), AudioError::badArgument);
}

}  // namespace
