// The PipeWire backend against the private test daemon that the CTest fixture starts (see
// pw_daemon.sh): fake speakers "test-sink-a" (2 ch) and "test-sink-b" (6 ch) and the tap
// "QuillaryTap_UID" (2 ch). The array test plays a tone into the tap with pw-play and records
// each sink's monitor with pw-record.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "model/AggregateManager.hpp"
#include "model/AggregateSelfTest.hpp"
#include "platform/AllocationProbe.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;

const char* const kSinkA = "test-sink-a";
const char* const kSinkB = "test-sink-b";
const char* const kTap = "QuillaryTap_UID";
const char* const kMic = "test-mic";

class PipeWireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
  }

  void SetUp() override {
    std::string error;
    sys = PipeWireAudioSystem::connect(&error);
    ASSERT_TRUE(sys) << "the private PipeWire test daemon does not answer: " << error
                     << " (it is started by the pipewire.daemon_start fixture)";
  }

  AudioDeviceId id(const char* uid) {
    auto found = sys->deviceForUID(uid);
    EXPECT_TRUE(found) << uid;
    return found.value_or(0);
  }

  std::shared_ptr<PipeWireAudioSystem> sys;
};

}  // namespace

TEST_F(PipeWireTest, ListsTheSinksAndTheTap) {
  auto a = sys->deviceInfo(id(kSinkA));
  auto b = sys->deviceInfo(id(kSinkB));
  auto tap = sys->deviceInfo(id(kTap));
  ASSERT_TRUE(a && b && tap);
  EXPECT_EQ(a->name, "Test Sink A");
  EXPECT_EQ(a->outputChannels, 2u);
  EXPECT_EQ(a->inputChannels, 0u);
  EXPECT_EQ(b->outputChannels, 6u);
  EXPECT_EQ(tap->name, "Quillary");
  EXPECT_EQ(tap->outputChannels, 2u);
  EXPECT_EQ(tap->inputChannels, 2u);
  EXPECT_EQ(tap->transport, AudioTransport::virtualDevice);
  EXPECT_EQ(a->nominalSampleRate, 48000.0);
}

TEST_F(PipeWireTest, DefaultOutputVolumeLatencyAndLayout) {
  auto before = sys->defaultOutputDevice();
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kTap)), AudioError::ok);
  EXPECT_EQ(sys->defaultOutputDevice(), std::optional<AudioDeviceId>(id(kTap)));
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kSinkA)), AudioError::ok);
  EXPECT_EQ(sys->defaultOutputDevice(), std::optional<AudioDeviceId>(id(kSinkA)));
  if (before) sys->setDefaultOutputDevice(*before);

  ASSERT_TRUE(sys->hasVolume(id(kSinkB), 0));
  ASSERT_EQ(sys->setVolumeScalar(id(kSinkB), 0, 0.5f), AudioError::ok);
  EXPECT_NEAR(*sys->volumeScalar(id(kSinkB), 0), 0.5f, 1e-3);
  ASSERT_EQ(sys->setVolumeScalar(id(kSinkB), 3, 0.25f), AudioError::ok);
  EXPECT_NEAR(*sys->volumeScalar(id(kSinkB), 3), 0.25f, 1e-3);
  sys->setVolumeScalar(id(kSinkB), 0, 1.f);
  ASSERT_EQ(sys->setMuted(id(kSinkB), 0, true), AudioError::ok);
  EXPECT_EQ(sys->isMuted(id(kSinkB), 0), std::optional<bool>(true));
  sys->setMuted(id(kSinkB), 0, false);

  ASSERT_EQ(sys->setPublishedLatencyFrames(id(kTap), 1234), AudioError::ok);
  EXPECT_EQ(sys->deviceInfo(id(kTap))->outputLatencyFrames, 1234u);
  EXPECT_EQ(sys->setPublishedLatencyFrames(id(kSinkA), 1), AudioError::notSupported);

  auto layout = sys->preferredLayout(id(kTap), AudioScope::output);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->labels, (std::vector<uint32_t>{1, 2}));
  AudioChannelLayout swapped;
  swapped.labels = {3, 4};
  ASSERT_EQ(sys->setPreferredLayout(id(kTap), AudioScope::output, swapped), AudioError::ok);
  EXPECT_EQ(sys->preferredLayout(id(kTap), AudioScope::output)->labels, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(sys->preferredLayout(id(kTap), AudioScope::input)->labels, (std::vector<uint32_t>{3, 4}));
  ASSERT_EQ(sys->setPreferredLayout(id(kTap), AudioScope::output, *layout), AudioError::ok);
  EXPECT_EQ(sys->preferredLayout(id(kTap), AudioScope::output)->labels, (std::vector<uint32_t>{1, 2}));
}

TEST_F(PipeWireTest, TapCreatedOnDemandFiresTheDeviceList) {
  std::atomic<int> changes{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(kSystemObjectId, AudioProperty::deviceList, nullptr, [&] { ++changes; }, &listener),
            AudioError::ok);
  ASSERT_EQ(sys->createTapDevice("QuillaryTest_UID", "Quillary Test", 12), AudioError::ok);
  auto info = sys->deviceInfo(id("QuillaryTest_UID"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->inputChannels, 12u);
  ASSERT_EQ(sys->removeTapDevice("QuillaryTest_UID"), AudioError::ok);
  EXPECT_FALSE(sys->deviceForUID("QuillaryTest_UID"));
  EXPECT_TRUE(pollUntil([&] { return changes.load() >= 2; }, 20)) << changes.load() << " device list changes";
  sys->removeListener(listener);
}

TEST_F(PipeWireTest, ArrayPassesTheTapToEachSinkChannel) {
  RealAggregateManager manager(sys);
  auto built = manager.build(kTap, {kSinkA, kSinkB});
  ASSERT_TRUE(built.ok()) << built.error;
  const AggregateLayout layout = *built.layout;
  EXPECT_EQ(layout.tapInputChannels, 2);
  EXPECT_EQ(layout.totalOutputChannels, 2 + 2 + 6);
  EXPECT_EQ(layout.channelOffset.at(kSinkB), 2);

  // Tap channel k -> array output channel k after the tap's own (sink A's channels); tap
  // channel 0 at half level -> sink B's channel 2.
  const int tapOut = layout.tapInputChannels;
  const int bChannel2 = tapOut + layout.channelOffset.at(kSinkB) + 2;
  std::atomic<int> cycles{0};
  std::atomic<uint32_t> lastFrames{0};
  // Allocations on the IO thread from the 20th cycle on: none may happen.
  std::atomic<uint64_t> allocAt20{0}, allocLast{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(
                layout.aggregateID,
                [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes&) {
                  int cycle = cycles.fetch_add(1);
                  if (cycle == 20) allocAt20 = AllocationProbe::threadCount();
                  if (cycle > 20) allocLast = AllocationProbe::threadCount();
                  if (in.count != 1 || out.count != 3) return;
                  const AudioBuffer& tap = in[0];
                  const uint32_t frames = tap.frames();
                  lastFrames = frames;
                  auto write = [&](int global, uint32_t tapChannel, float gain) {
                    int base = 0;
                    for (uint32_t b = 0; b < out.count; ++b) {
                      int ch = int(out[b].numberChannels);
                      if (global >= base && global < base + ch) {
                        for (uint32_t f = 0; f < frames; ++f) {
                          out[b].data[f * ch + (global - base)] += gain * tap.data[f * tap.numberChannels + tapChannel];
                        }
                      }
                      base += ch;
                    }
                  };
                  for (uint32_t k = 0; k < tap.numberChannels; ++k) write(tapOut + int(k), k, 1.f);
                  write(bChannel2, 0, 0.5f);
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys->startProcess(layout.aggregateID, proc), AudioError::ok);

  TempDir dir;
  writeToneWav(dir / "tone.wav", 1.0);
  auto recA = dir / "a.wav", recB = dir / "b.wav";
  {
    Child a({"pw-record", "--target", kSinkA, "-P", "{ stream.capture.sink=true }", "--rate", "48000", "--channels",
             "2", "--format", "f32", recA.string()});
    Child b({"pw-record", "--target", kSinkB, "-P", "{ stream.capture.sink=true }", "--rate", "48000", "--channels",
             "6", "--format", "f32", recB.string()});
    ASSERT_GT(a.pid, 0);
    ASSERT_GT(b.pid, 0);
    // The tone lasts a second: both recorders are linked before it plays (on a loaded machine a
    // recorder can take longer than that to come up).
    ASSERT_TRUE(pollUntil([] { return linkedWith(std::string(kSinkA) + ":monitor_FL", "pw-record") &&
                                      linkedWith(std::string(kSinkB) + ":monitor_FC", "pw-record"); },
                          20))
        << "the recorders were not linked";
    Child play({"pw-play", "--target", kTap, (dir / "tone.wav").string()});
    EXPECT_EQ(play.wait(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(sys->stopProcess(layout.aggregateID, proc), AudioError::ok);
  EXPECT_EQ(sys->destroyProcess(layout.aggregateID, proc), AudioError::ok);
  EXPECT_GT(cycles.load(), 50);
  if (AllocationProbe::installed()) {
    EXPECT_EQ(allocLast.load() - allocAt20.load(), 0u) << "the IO thread allocated";
  }
  std::printf("array ran %d cycles at a quantum of %u frames\n", cycles.load(), lastFrames.load());

  auto pa = peaks(recA, 2);
  auto pb = peaks(recB, 6);
  EXPECT_NEAR(pa[0], 0.5, 0.02);
  EXPECT_LT(pa[1], 0.01);
  EXPECT_NEAR(pb[2], 0.25, 0.02);
  for (uint32_t c : {0u, 1u, 3u, 4u, 5u}) EXPECT_LT(pb[c], 0.01) << "sink B channel " << c;

  manager.destroy();
  EXPECT_FALSE(sys->deviceForUID("com.quillary.array"));
  EXPECT_EQ(commandOutput("pw-dump").find("Quillary Array"), std::string::npos);
}

// The array's output buffers are not cleared before each call but zeroed as they are copied to
// the ports (the tap's portless placeholders whole): a callback that fills every sample of every
// output buffer must still find them all zero on the next cycle.
TEST_F(PipeWireTest, ArrayOutputsArriveZeroedEveryCycle) {
  RealAggregateManager manager(sys);
  auto built = manager.build(kTap, {kSinkA, kSinkB});
  ASSERT_TRUE(built.ok()) << built.error;
  const AudioDeviceId array = built.layout->aggregateID;
  std::atomic<int> cycles{0}, dirtyCycles{0}, wrongShape{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(
                array,
                [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes&) {
                  const int cycle = cycles.fetch_add(1);
                  if (out.count != 3) ++wrongShape;
                  bool zero = true;
                  for (uint32_t b = 0; b < out.count; ++b) {
                    for (uint32_t s = 0; s < out[b].sampleCount(); ++s) zero = zero && out[b].data[s] == 0.f;
                  }
                  if (!zero) ++dirtyCycles;
                  for (uint32_t b = 0; b < out.count; ++b) {
                    for (uint32_t s = 0; s < out[b].sampleCount(); ++s) out[b].data[s] = 0.25f + float(cycle % 7) * 0.01f;
                  }
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys->startProcess(array, proc), AudioError::ok);
  pollUntil([&] { return cycles.load() >= 40; }, 20);
  EXPECT_EQ(sys->stopProcess(array, proc), AudioError::ok);
  EXPECT_EQ(sys->destroyProcess(array, proc), AudioError::ok);
  manager.destroy();
  EXPECT_GE(cycles.load(), 40) << "the array's graph did not run";
  EXPECT_EQ(wrongShape.load(), 0);
  EXPECT_EQ(dirtyCycles.load(), 0) << "a cycle's output buffers held the last cycle's samples";
}

// The graph elects its driver by the drivers' priorities: a sink of higher priority linked into
// the array's graph takes over the clock. The array reports it as its main member, cannot
// be given its old clock back while that sink drives, and reports the old one again once the
// sink has left.
TEST_F(PipeWireTest, ADriverChangeIsReportedAsTheMainMember) {
  RealAggregateManager manager(sys);
  auto built = manager.build(kTap, {kSinkA});
  ASSERT_TRUE(built.ok()) << built.error;
  const AudioDeviceId array = built.layout->aggregateID;
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(array, [](const AudioBufferListView&, const AudioBufferListView&, const AudioProcessTimes&) {},
                              &proc),
            AudioError::ok);
  ASSERT_EQ(sys->startProcess(array, proc), AudioError::ok);
  std::atomic<int> moves{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(array, AudioProperty::mainMember, nullptr, [&] { ++moves; }, &listener),
            AudioError::ok);
  const auto before = sys->mainMember(array);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the driver it starts under is seen
  ASSERT_EQ(moves.load(), 0);

  ASSERT_EQ(graphTool("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=test-sink-hi "
                      "media.class=Audio/Sink audio.channels=2 audio.position=[FL FR] node.driver=true "
                      "priority.driver=30000 object.linger=true }' >/dev/null"),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(graphTool(std::string("pw-link test-sink-hi:monitor_FL com.quillary.array") + ":in_0 >/dev/null"),
            0);
  auto waitFor = [](const std::function<bool()>& condition) {
    for (int i = 0; i < 100 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return condition();
  };
  EXPECT_TRUE(waitFor([&] { return moves.load() >= 1; })) << "no driver change seen";
  EXPECT_EQ(sys->mainMember(array), std::optional<std::string>("test-sink-hi"));
  ASSERT_TRUE(before);
  EXPECT_NE(sys->setMainMember(array, *before), AudioError::ok);

  graphTool("pw-cli destroy test-sink-hi >/dev/null 2>&1");
  EXPECT_TRUE(waitFor([&] { return sys->mainMember(array) != std::optional<std::string>("test-sink-hi"); }));
  sys->removeListener(listener);
  EXPECT_EQ(sys->stopProcess(array, proc), AudioError::ok);
  EXPECT_EQ(sys->destroyProcess(array, proc), AudioError::ok);
  manager.destroy();
}

// The graph runs at one rate: a wired sink's rate is not written (only a Bluetooth speaker in
// its headset profile is switched back to its high-quality profile by a 48 kHz write).
TEST_F(PipeWireTest, RateWritesOnWiredSinksAreNotSupported) {
  EXPECT_EQ(sys->setNominalSampleRate(id(kSinkA), 44100), AudioError::notSupported);
  EXPECT_EQ(sys->setNominalSampleRate(id(kSinkA), 96000), AudioError::notSupported);
}

TEST_F(PipeWireTest, AggregateSelfTestPasses) {
  std::string report = AggregateSelfTest::run(sys);
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 14), "AGG_TEST: PASS") << report;
  EXPECT_EQ(commandOutput("pw-dump").find("Quillary Array"), std::string::npos);
}

TEST_F(PipeWireTest, MicrophoneCaptureHearsWhatIsPlayedIntoIt) {
  auto mic = sys->deviceInfo(id(kMic));
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->inputChannels, 1u);
  EXPECT_EQ(mic->outputChannels, 0u);
  // The loudest sample over the whole capture: the feed can take seconds to be linked on a
  // loaded machine, so a window of the capture's first seconds may hold only the silence before it.
  std::atomic<float> peak{0.f};
  std::atomic<int> cycles{0};
  std::atomic<bool> timesRise{true};
  std::atomic<uint64_t> lastHost{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(
                id(kMic),
                [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes& t) {
                  cycles.fetch_add(1);
                  if (in.count != 1 || out.count != 0) return;
                  if (t.inputHostTime < lastHost.load()) timesRise = false;
                  lastHost = t.inputHostTime;
                  float loudest = peak.load(std::memory_order_relaxed);
                  for (uint32_t f = 0; f < in[0].frames(); ++f) loudest = std::max(loudest, std::fabs(in[0].data[f]));
                  peak.store(loudest, std::memory_order_relaxed);
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys->startProcess(id(kMic), proc), AudioError::ok);
  TempDir dir;
  writeToneWav(dir / "mono.wav", 1.0, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The session manager links playback only to sinks: the feed is linked to the source by hand.
  Child play({"pw-play", "--target", "0", "-P", "{ node.name=quillary-test-feed }", (dir / "mono.wav").string()});
  // The feed's node can take seconds to appear on a loaded machine. An unlinked feed never
  // drains, so it is stopped rather than waited for.
  bool linked = false;
  for (int i = 0; i < 400 && !linked; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    linked = commandOutput("pw-link quillary-test-feed:output_MONO test-mic:input_MONO 2>&1 && echo linked")
                 .find("linked") != std::string::npos;
  }
  EXPECT_TRUE(linked);
  if (linked) {
    EXPECT_EQ(play.wait(), 0);
  } else {
    play.stop();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(sys->stopProcess(id(kMic), proc), AudioError::ok);
  EXPECT_EQ(sys->destroyProcess(id(kMic), proc), AudioError::ok);
  EXPECT_GT(cycles.load(), 20);
  EXPECT_TRUE(timesRise.load());
  EXPECT_NEAR(peak.load(), 0.5f, 0.03f);
}

TEST_F(PipeWireTest, PlaybackStreamPlaysIntoASink) {
  std::atomic<uint64_t> frame{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(
                id(kSinkA),
                [&](const AudioBufferListView& in, const AudioBufferListView& out, const AudioProcessTimes&) {
                  if (in.count != 0 || out.count != 1 || out[0].numberChannels != 2) return;
                  uint64_t n = frame.load();
                  for (uint32_t f = 0; f < out[0].frames(); ++f, ++n) {
                    out[0].data[f * 2 + 1] = float(0.25 * std::sin(2 * M_PI * 500.0 * double(n) / 48000.0));
                  }
                  frame = n;
                },
                &proc),
            AudioError::ok);
  TempDir dir;
  auto rec = dir / "a.wav";
  {
    Child a({"pw-record", "--target", kSinkA, "-P", "{ stream.capture.sink=true }", "--rate", "48000", "--channels",
             "2", "--format", "f32", rec.string()});
    ASSERT_GT(a.pid, 0);
    ASSERT_TRUE(pollUntil([] { return linkedWith(std::string(kSinkA) + ":monitor_FR", "pw-record"); }, 20))
        << "the recorder was not linked";
    ASSERT_EQ(sys->startProcess(id(kSinkA), proc), AudioError::ok);
    // A quarter of a second played, however slowly the graph runs on a loaded machine.
    EXPECT_TRUE(pollUntil([&] { return frame.load() > 48000u / 4; }, 20)) << "the stream did not play";
    EXPECT_EQ(sys->stopProcess(id(kSinkA), proc), AudioError::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(sys->destroyProcess(id(kSinkA), proc), AudioError::ok);
  EXPECT_GT(frame.load(), 48000u / 4);
  auto p = peaks(rec, 2);
  EXPECT_LT(p[0], 0.01);
  EXPECT_NEAR(p[1], 0.25, 0.02);
}

// The stream's process callback runs in the real-time class, as an audio player's does: a thread
// among every other program's wakes late on a busy computer, and each late cycle is an xrun of
// the graph (and a hole on every node the array feeds). Checked where this process may enter the
// real-time class itself; elsewhere the grant comes from RTKit, which the test graph lacks.
TEST_F(PipeWireTest, TheProcessCallbackRunsInTheRealTimeClass) {
  bool mayRealTime = false;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = 1;
    mayRealTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0;
  }).join();
  if (!mayRealTime) GTEST_SKIP() << "this process may not enter the real-time class (no CAP_SYS_NICE, no RLIMIT_RTPRIO)";
  std::atomic<int> policy{-1};
  std::atomic<uint64_t> cycles{0};
  AudioProcessHandle proc = 0;
  ASSERT_EQ(sys->createProcess(
                id(kSinkA),
                [&](const AudioBufferListView&, const AudioBufferListView&, const AudioProcessTimes&) {
                  int pol = -1;
                  sched_param p{};
                  // Without the reset-on-fork flag the rt module adds to the policy.
                  if (pthread_getschedparam(pthread_self(), &pol, &p) == 0) policy = pol & ~SCHED_RESET_ON_FORK;
                  ++cycles;
                },
                &proc),
            AudioError::ok);
  ASSERT_EQ(sys->startProcess(id(kSinkA), proc), AudioError::ok);
  EXPECT_TRUE(pollUntil([&] { return cycles.load() > 10; }, 20)) << "the stream did not play";
  EXPECT_EQ(sys->stopProcess(id(kSinkA), proc), AudioError::ok);
  EXPECT_EQ(sys->destroyProcess(id(kSinkA), proc), AudioError::ok);
  EXPECT_TRUE(policy.load() == SCHED_FIFO || policy.load() == SCHED_RR)
      << "the process callback ran with scheduling policy " << policy.load();
}

// While the tap is the default output, volume keys and players meet the sink in front of it: the
// tap's volume shows there, and a volume or mute set there is the tap's (its monitor, which the
// array reads, carries it).
TEST_F(PipeWireTest, TheDefaultOutputShowsAndTakesTheTapsVolume) {
  const AudioDeviceId tap = id(kTap);
  const auto before = sys->defaultOutputDevice();
  // The tap back at full volume, unmuted, however this test ends: the tests after it hear the
  // tap's level through the array.
  struct TapRestore {
    PipeWireAudioSystem& sys;
    AudioDeviceId tap;
    ~TapRestore() {
      sys.setMuted(tap, 0, false);
      sys.setVolumeScalar(tap, 0, 1.f);
    }
  } restore{*sys, tap};
  ASSERT_EQ(sys->setVolumeScalar(tap, 0, 0.8f), AudioError::ok);
  ASSERT_EQ(sys->setMuted(tap, 0, false), AudioError::ok);
  auto shown = [] { return commandOutput("wpctl get-volume @DEFAULT_AUDIO_SINK@ 2>&1"); };
  // Start after start the front shows the tap's volume, and what its converter reports while the
  // session manager configures it never reaches the tap: a tap set to full volume that way
  // would show as full volume on the next start's front.
  // A sink made just before (the daemon's start) has no ports until its adapter is configured,
  // and a device without output channels cannot be the default: wait for both to have them.
  auto hasOutputs = [&](AudioDeviceId device) {
    const auto info = sys->deviceInfo(device);
    return info && info->outputChannels > 0;
  };
  ASSERT_TRUE(pollUntil([&] { return hasOutputs(id(kSinkA)) && hasOutputs(tap); }, 20))
      << "the test sink or the tap shows no output channels";
  for (int start = 1; start <= 20; ++start) {
    ASSERT_EQ(sys->setDefaultOutputDevice(id(kSinkA)), AudioError::ok) << "start " << start;
    ASSERT_EQ(sys->setDefaultOutputDevice(tap), AudioError::ok) << "start " << start;
    ASSERT_TRUE(pollUntil([&] { return shown().find("Volume: 0.80") == 0; }, 5))
        << "start " << start << ": " << shown() << "(the tap's volume is " << sys->volumeScalar(tap, 0).value_or(-1)
        << ")";
    ASSERT_NEAR(sys->volumeScalar(tap, 0).value_or(-1), 0.8f, 0.001f) << "start " << start;
  }
  ASSERT_EQ(graphTool("wpctl set-volume @DEFAULT_AUDIO_SINK@ 0.5 >/dev/null"), 0);
  EXPECT_TRUE(pollUntil([&] { return std::fabs(sys->volumeScalar(tap, 0).value_or(0) - 0.5f) < 0.01f; }, 5))
      << "the tap's volume is " << sys->volumeScalar(tap, 0).value_or(-1);
  ASSERT_EQ(graphTool("wpctl set-mute @DEFAULT_AUDIO_SINK@ 1 >/dev/null"), 0);
  EXPECT_TRUE(pollUntil([&] { return sys->isMuted(tap, 0) == std::optional<bool>(true); }, 5))
      << "the tap is not muted";
  if (before) sys->setDefaultOutputDevice(*before);
}

TEST_F(PipeWireTest, MovingOffTheTapWritesBackTheUsersConfiguredDefault) {
  auto configured = [] { return commandOutput("pw-metadata 0 default.configured.audio.sink 2>/dev/null"); };
  // A configured default of the user's own.
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kSinkB)), AudioError::ok);
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kTap)), AudioError::ok);
  EXPECT_NE(configured().find("QuillaryTap_UID"), std::string::npos);
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kSinkB)), AudioError::ok);
  EXPECT_NE(configured().find("test-sink-b"), std::string::npos);

  // No configured default (the session manager's choice): the device from before is named.
  commandOutput("pw-metadata -d 0 default.configured.audio.sink");
  for (int i = 0; i < 100 && sys->defaultOutputDevice() == std::optional<AudioDeviceId>(id(kSinkB)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto chosen = sys->defaultOutputDevice();
  ASSERT_TRUE(chosen);
  ASSERT_EQ(sys->setDefaultOutputDevice(id(kTap)), AudioError::ok);
  ASSERT_EQ(sys->setDefaultOutputDevice(*chosen), AudioError::ok);
  EXPECT_NE(configured().find(*sys->deviceUID(*chosen)), std::string::npos) << configured();
  EXPECT_EQ(sys->defaultOutputDevice(), chosen);
}

// Making the tap the default makes its front, which the session manager configures at once by
// setting parameters on that node of ours; meanwhile another thread keeps setting the default
// input, which reads the session manager's metadata afresh (binding it again) each time. The
// daemon holds back a binder until the session manager answers, and the session manager until
// the node's owner answers: neither may end up waiting on the other. Every switch is done, and
// graph tools are answered afterwards.
TEST_F(PipeWireTest, TheFrontIsConfiguredWhileTheDefaultsAreReadAfresh) {
  const AudioDeviceId tap = id(kTap), sinkB = id(kSinkB), mic = id(kMic);
  std::atomic<bool> done{false};
  std::atomic<int> inputSets{0};
  std::thread reader([&] {
    while (!done) {
      sys->setDefaultInputDevice(mic);
      inputSets += 1;
    }
  });
  int round = 0;
  for (; round < 10; ++round) {
    if (sys->setDefaultOutputDevice(tap) != AudioError::ok || sys->setDefaultOutputDevice(sinkB) != AudioError::ok) {
      break;
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(round, 10) << "a switch of the default output failed in round " << round;
  EXPECT_GT(inputSets.load(), 0);
  EXPECT_FALSE(runTool("pw-cli ls Metadata >/dev/null").cut) << "the graph stopped answering";
}

// The shared conformance suite on the test daemon.
#include "support/AudioSystemConformance.inc"

INSTANTIATE_TEST_SUITE_P(pipewire, AudioSystemConformance,
                         ::testing::Values(ConformanceSetup{"pipewire",
                                                            [] {
                                                              setenv("PIPEWIRE_RUNTIME_DIR",
                                                                     QUILLARY_PW_TEST_DIR "/runtime", 1);
                                                              std::string error;
                                                              std::shared_ptr<AudioSystem> s =
                                                                  PipeWireAudioSystem::connect(&error);
                                                              return s;
                                                            },
                                                            kTap, kSinkA, kSinkB}));
