// The AirPlay registration count on the PipeWire backend: the private test daemon loads no
// AirPlay discovery module, so the count read through the process's audio system is 0, while
// its own modules (the native protocol at least) are listed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "model/AudioServiceHealth.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"

namespace {

TEST(AirPlayRegistrationsPipeWire, TheTestDaemonHoldsNone) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  std::string error;
  auto sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << error;
  const auto modules = sys->loadedModuleNames();
  ASSERT_TRUE(modules);
  EXPECT_NE(std::find(modules->begin(), modules->end(), "libpipewire-module-protocol-native"), modules->end());

  setSharedAudioSystem(sys);
  auto previous = AudioServiceHealth::setRegistrationReader(AudioServiceHealth::systemReader());
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(0), 0);
  AudioServiceHealth::setRegistrationReader(previous);
  setSharedAudioSystem(nullptr);
}

}  // namespace
