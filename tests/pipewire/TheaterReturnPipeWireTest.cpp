// The return-audio receiver on the real audio server: a stream of "TWKT" datagrams, fed at its
// real rate, plays into the tap sink; the tap's monitor (recorded with pw-record) carries it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

extern char** environ;

namespace {

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : 0;
}

std::vector<uint8_t> toneDatagram(uint32_t seq, int64_t first) {
  std::vector<uint8_t> d{'T', 'W', 'K', 'T'};
  for (int s = 0; s < 32; s += 8) d.push_back(uint8_t(seq >> s));
  d.insert(d.end(), {uint8_t(480 & 0xff), uint8_t(480 >> 8), 2, uint8_t(seq == 0 ? 1 : 0)});
  for (int64_t i = first; i < first + 480; ++i) {
    auto s = uint16_t(int16_t(16384 * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0)));
    d.insert(d.end(), {uint8_t(s), uint8_t(s >> 8), 0, 0});
  }
  return d;
}

}  // namespace

TEST(TheaterReturnPipeWire, TheTapsMonitorCarriesTheTone) {
  setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  std::string error;
  std::shared_ptr<AudioSystem> sys = PipeWireAudioSystem::connect(&error);
  ASSERT_TRUE(sys) << "the private PipeWire test daemon does not answer: " << error;
  Settings::setStandard(Settings::inMemory());
  NetNodeProbe::resetForTesting();
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:film", "127.0.0.1", "Film"}});

  RunLoop loop{RunLoop::ClockKind::manual};
  TheaterReturn::Options o;
  o.listenPort = 0;
  o.audio = sys;
  o.mainLoop = &loop;
  auto receiver = std::make_shared<TheaterReturn>(o);
  receiver->refreshSources();

  TempDir dir;
  auto rec = dir / "tap.wav";
  pid_t recorder = spawn({"pw-record", "--target", "QuillaryTap_UID", "-P", "{ stream.capture.sink=true }", "--rate",
                          "48000", "--channels", "2", "--format", "f32", rec.string()});
  ASSERT_GT(recorder, 0);
  // The tone lasts a second and a half: the recorder is linked before it comes (on a loaded
  // machine a recorder can take longer than that to come up).
  ASSERT_TRUE(PipeWireTools::pollUntil(
      [] { return PipeWireTools::linkedWith("QuillaryTap_UID:monitor_FL", "pw-record"); }, 20))
      << "the recorder was not linked";

  // 1.5 s of the tone on the left, silence on the right, at the rate a node sends it.
  auto start = std::chrono::steady_clock::now();
  for (uint32_t seq = 0; seq < 150; ++seq) {
    receiver->onDatagram(toneDatagram(seq, int64_t(seq) * 480), UdpAddress::loopback(50000), 0.01 * seq);
    if (seq == 0) loop.drain();  // the playback comes up on the main loop
    std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (seq + 1)));
  }
  EXPECT_TRUE(receiver->enginePlaying());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  receiver->onReceiveTimeout(10.0);
  loop.drain();
  EXPECT_FALSE(receiver->enginePlaying());
  kill(recorder, SIGINT);
  waitpid(recorder, nullptr, 0);

  auto signal = SimSignal::fromWavFile(rec, false, &error);
  ASSERT_TRUE(signal && signal->samples) << error;
  float peak[2] = {0, 0};
  const auto& s = *signal->samples;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = uint32_t(i % signal->sampleChannels);
    if (c < 2) peak[c] = std::max(peak[c], std::fabs(s[i]));
  }
  EXPECT_NEAR(peak[0], 0.5, 0.02);
  EXPECT_LT(peak[1], 0.01);
  NetNode::setHostsOverride(std::nullopt);
}
