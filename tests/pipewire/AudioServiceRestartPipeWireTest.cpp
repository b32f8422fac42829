// The audio-server restart on the PipeWire backend: restarting the private test daemon drops
// the connection; the backend connects again, reads the registry anew and fires the
// serviceRestarted listener exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/audio/PipeWireAudioSystem.hpp"
#include "support/Waiting.hpp"

namespace {

TEST(AudioServiceRestartPipeWire, DaemonRestartFiresOnceAfterReconnection) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  std::string error;
  auto sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << error;
  ASSERT_TRUE(sys->deviceForUID("test-sink-a"));

  std::atomic<int> restarts{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(kSystemObjectId, AudioProperty::serviceRestarted, nullptr,
                             [&] { restarts.fetch_add(1); }, &listener),
            AudioError::ok);

  const std::string restart =
      std::string(QUILLARY_PW_SCRIPT) + " restart " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);

  EXPECT_TRUE(waitFor([&] { return restarts.load() >= 1; }, 30));
  EXPECT_TRUE(waitFor([&] { return sys->deviceForUID("test-sink-a").has_value(); }, 20))
      << "the device list is read again";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(restarts.load(), 1);
  sys->removeListener(listener);
}

}  // namespace
