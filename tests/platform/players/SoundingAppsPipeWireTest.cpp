// The sounding apps on a real PipeWire daemon (the private one of the pipewire fixture; run by
// the CTest entry platform.SoundingAppsPipeWire): a playback stream that calls its binary "vlc"
// is listed while it plays, and not after; the reader's one connection is made again when the
// daemon restarts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/players/SoundingApps.hpp"
#include "support/PrivateSessionBus.hpp"
#include "support/TempDir.hpp"

namespace {

// A quiet 48 kHz mono 16-bit WAV file of the given length.
void writeWav(const std::filesystem::path& path, int seconds) {
  const uint32_t frames = 48000u * uint32_t(seconds);
  const uint32_t data = frames * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) f.put(char((v >> (8 * i)) & 0xff)); };
  auto u16 = [&](uint16_t v) { f.put(char(v & 0xff)); f.put(char(v >> 8)); };
  f << "RIFF";
  u32(36 + data);
  f << "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(48000); u32(96000); u16(2); u16(16);
  f << "data";
  u32(data);
  for (uint32_t i = 0; i < frames; ++i) u16(uint16_t(int16_t((i % 48) < 24 ? 64 : -64)));
}

bool listsVlc(PipeWireSoundingApps& apps, int pid) {
  for (const auto& s : apps.streams()) {
    if (s.binary == "vlc" && (pid == 0 || s.processId == pid)) return true;
  }
  return false;
}

bool within(double seconds, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

TEST(DISABLED_SoundingAppsPipeWire, APlayingStreamIsListedWhileItPlays) {
  TempDir dir;
  writeWav(dir / "quiet.wav", 30);
  PipeWireSoundingApps apps;
  ASSERT_FALSE(listsVlc(apps, 0));
  {
    TestProgram player({"pw-cat", "--playback", "-P", "{ application.process.binary = \"vlc\" }",
                         (dir / "quiet.wav").string()});
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(within(20, [&] { return listsVlc(apps, player.pid()); }));
  }
  EXPECT_TRUE(within(20, [&] { return !listsVlc(apps, 0); }));
}

TEST(DISABLED_SoundingAppsPipeWire, ReadsOnAfterTheDaemonRestarts) {
  TempDir dir;
  writeWav(dir / "quiet.wav", 30);
  PipeWireSoundingApps apps;
  EXPECT_FALSE(listsVlc(apps, 0));  // connected, nothing playing
  const std::string restart = std::string(QUILLARY_PW_SCRIPT) + " restart " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(restart.c_str()), 0);
  TestProgram player({"pw-cat", "--playback", "-P", "{ application.process.binary = \"vlc\" }",
                       (dir / "quiet.wav").string()});
  ASSERT_TRUE(player.started());
  EXPECT_TRUE(within(20, [&] { return listsVlc(apps, player.pid()); }));
}

}  // namespace
