// The whole array on the private PipeWire test daemon: the store over the real engine and the
// discovery, as the program runs it. Sinks made here are null sinks that name no channel count
// (as a sound server's own null sinks do): their channels come with their ports. A sink that
// leaves and comes back while the array plays is heard again; sinks added in a row are all
// listed; the latency published to the tap is what the graph adds between tap and speaker.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/RealAudioEngine.hpp"
#include "model/CoreAudioDiscovery.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"
#include "store/StoreFixture.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;
using namespace std::chrono_literals;

constexpr char kTap[] = "QuillaryTap_UID";
constexpr char kSinkA[] = "test-sink-a";
constexpr char kSinkB[] = "test-sink-b";

// A null sink named uid whose global carries no channel count (two ports, FL and FR), or,
// stated, one that names its two channels.
void makeSink(const std::string& uid, bool stated = false) {
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid + "\" media.class=Audio/Sink object.linger=true" +
                              (stated ? " audio.channels=2 audio.position=[FL FR]" : "") + " }' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}
void dropSink(const std::string& uid) { std::system(("pw-cli destroy " + uid + " >/dev/null 2>&1").c_str()); }

// Noise on the first channel, silence on the second, 48 kHz 16-bit.
void writeNoiseWav(const std::filesystem::path& path, double seconds) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * 2, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  for (uint32_t i = 0; i < frames; ++i) samples[size_t(i) * 2] = int16_t(noise(rng));
  writeWav16(path, samples, 2);
}

class ArrayPipeWire : public StoreFixture {
 protected:
  MainLoop& mainLoop() override { return host; }
  void drainLoop() override { host.drain(); }

  void SetUp() override {
    StoreFixture::SetUp();
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    auto choice = makeAudioSystem("pipewire");
    ASSERT_TRUE(choice.system) << choice.error;
    sys = choice.system;
    setSharedAudioSystem(sys);
    realEngine = RealAudioEngine::make();
    realDiscovery = std::make_shared<CoreAudioDiscovery>(sys);
    realDiscovery->installDeviceListListener();
    store = makeStore(false, realEngine, realDiscovery);
  }

  void TearDown() override {
    if (store && store->live.get()) store->stopEngine(false);
    store.reset();
    realEngine.reset();
    realDiscovery.reset();
    for (const auto& uid : made) dropSink(uid);
    setSharedAudioSystem(nullptr);
    // The session manager of the test graph (WirePlumber 0.4) can crash when sinks come and go
    // under links it did not make; without it no client can set the default output. The graph
    // is started afresh for the tests after this one.
    if (commandOutput("pw-cli ls Metadata 2>/dev/null").find("metadata.name = \"default\"") == std::string::npos) {
      std::printf("the test graph's session manager is gone: the graph is started afresh\n");
      std::system((std::string(QUILLARY_PW_SCRIPT) + " restart " QUILLARY_PW_TEST_DIR " >/dev/null 2>&1").c_str());
    }
    unsetenv("QUILLARY_SUPPORT_DIR");
    StoreFixture::TearDown();
  }

  bool runUntil(const std::function<bool()>& done, double seconds) { return host.runUntil(done, seconds); }
  void runFor(double seconds) {
    host.runUntil([] { return false; }, seconds);
  }

  const SpeakerDevice* listed(const std::string& uid) {
    const SpeakerDevice* d = findDevice(*store, uid);
    return d && d->status != DeviceStatus::lost ? d : nullptr;
  }

  void playArray() {
    store->startStop();
    ASSERT_TRUE(runUntil([&] { return store->live.get() && !store->starting.get(); }, 30))
        << "the array did not start: "
        << (store->lastFailure.get() ? store->lastFailure.get()->message : std::string(store->startBlockedReason()));
  }

  RunLoop host{RunLoop::ClockKind::host};
  TempDir dir;
  std::shared_ptr<AudioSystem> sys;
  std::shared_ptr<RealAudioEngine> realEngine;
  std::shared_ptr<CoreAudioDiscovery> realDiscovery;
  std::shared_ptr<AppStore> store;
  std::vector<std::string> made;
};

TEST_F(ArrayPipeWire, FiveSinksAddedInARowWhileStoppedAreAllListed) {
  for (int i = 1; i <= 5; ++i) {
    made.push_back("test-sink-row" + std::to_string(i));
    makeSink(made.back());
    runFor(0.3);
  }
  EXPECT_TRUE(runUntil(
      [&] {
        for (const auto& uid : made) {
          if (!listed(uid)) return false;
        }
        return true;
      },
      3))
      << "not every sink is listed";
  for (const auto& uid : made) {
    if (const SpeakerDevice* d = listed(uid)) {
      EXPECT_EQ(d->chans.size(), 2u) << uid;
    }
  }
}

// A routed sink removed while the array plays and added back is listed and plays again within
// two seconds, without Stop and Start.
TEST_F(ArrayPipeWire, ASinkThatComesBackIsPlayedAgain) {
  const std::string uid = "test-sink-back";
  made.push_back(uid);
  makeSink(uid);
  ASSERT_TRUE(runUntil([&] { return listed(uid) && listed(kSinkA); }, 5));
  store->toggleRole(uid, 1, Role::L);
  store->toggleRole(kSinkA, 1, Role::R);
  playArray();
  writeToneWav(dir / "tone.wav", 20.0);
  Child player({"pw-play", "--target", kTap, (dir / "tone.wav").string()});

  dropSink(uid);
  ASSERT_TRUE(runUntil([&] { return findDevice(*store, uid) && findDevice(*store, uid)->status == DeviceStatus::lost; },
                       5));
  runFor(0.5);

  makeSink(uid);
  const auto back = std::chrono::steady_clock::now();
  Child recorder({"pw-record", "--target", uid, "-P", "{ stream.capture.sink=true }", "--rate", "48000", "--channels",
                  "2", "--format", "f32", (dir / "back.wav").string()});
  EXPECT_TRUE(runUntil([&] { return listed(uid) && store->liveMemberUIDs->count(uid) && !store->starting.get(); }, 2))
      << "not listed and taken into the array within 2 s";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  runFor(std::max(0.0, 2.0 - waited));
  recorder.stop();
  player.stop();
  EXPECT_TRUE(store->live.get());
  EXPECT_GT(peaks(dir / "back.wav", 2)[0], 0.02f) << "no signal reached the returned sink within 2 s";
}

// The delay from the tap to a speaker, measured in the graph, is the published latency less its
// IO term (twice the 512-frame buffer), within one quantum.
TEST_F(ArrayPipeWire, ThePublishedLatencyIsWhatTheGraphAdds) {
  ASSERT_TRUE(runUntil([&] { return listed(kSinkA) != nullptr; }, 5));
  store->toggleRole(kSinkA, 1, Role::L);
  store->toggleRole(kSinkA, 2, Role::R);
  playArray();
  runFor(1.0);
  const uint32_t published = realEngine->alignmentFiguresForTesting().publishedLatencyFrames;
  ASSERT_NE(published, 0u);
  ASSERT_NE(published, UINT32_MAX) << "nothing published";
  const double ioFrames = 2.0 * 512;

  // Both monitors into one probe sink, recorded as one stream. The graph may hand the speaker's
  // side to the probe one cycle after the tap's: the one-quantum tolerance holds that.
  const std::string probe = "test-latency-probe";
  made.push_back(probe);
  makeSink(probe, true);
  runFor(0.5);
  const std::string tapLink = std::string(kTap) + ":monitor_FL " + probe + ":playback_FL";
  const std::string speakerLink = std::string(kSinkA) + ":monitor_FL " + probe + ":playback_FR";
  ASSERT_EQ(std::system(("pw-link " + tapLink).c_str()), 0);
  ASSERT_EQ(std::system(("pw-link " + speakerLink).c_str()), 0);
  // Longer than the recording can take on a loaded machine: the player is stopped once the
  // recording holds what it needs.
  writeNoiseWav(dir / "noise.wav", 30.0);
  {
    Child player({"pw-play", "--target", kTap, (dir / "noise.wav").string()});
    runFor(1.5);
    const auto recording = dir / "probe.wav";
    Child recorder({"pw-record", "--target", probe, "-P", "{ stream.capture.sink=true }", "--rate", "48000",
                    "--channels", "2", "--format", "f32", recording.string()});
    // 2.5 s of two float channels, however long the recorder takes to come up and be linked.
    const std::uintmax_t wanted = 44 + std::uintmax_t(2.5 * 48000) * 2 * 4;
    EXPECT_TRUE(runUntil(
        [&] {
          std::error_code error;
          const auto size = std::filesystem::file_size(recording, error);
          return !error && size >= wanted;
        },
        60))
        << "the recorder did not record 2.5 s";
    recorder.stop();
    player.stop();
  }
  // Our links go before the sinks do (the session manager stumbles over links it did not make
  // vanishing with their sink).
  std::system(("pw-link -d " + tapLink + " >/dev/null 2>&1").c_str());
  std::system(("pw-link -d " + speakerLink + " >/dev/null 2>&1").c_str());
  std::string error;
  auto signal = SimSignal::fromWavFile(dir / "probe.wav", false, &error);
  ASSERT_TRUE(signal && signal->samples) << error;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 2;
  ASSERT_GT(frames, 48000u);
  // The lag (speaker behind tap) of the strongest normalised cross-correlation, 0 … 8192.
  const size_t from = 4096, span = std::min<size_t>(48000, frames - from - 8192);
  double bestScore = 0;
  int bestLag = -1;
  double tapEnergy = 0;
  for (size_t i = from; i < from + span; ++i) tapEnergy += double(s[2 * i]) * s[2 * i];
  for (int lag = 0; lag <= 8192; ++lag) {
    double sum = 0, energy = 0;
    for (size_t i = from; i < from + span; ++i) {
      const double speaker = s[2 * (i + size_t(lag)) + 1];
      sum += double(s[2 * i]) * speaker;
      energy += speaker * speaker;
    }
    const double score = energy > 0 && tapEnergy > 0 ? std::fabs(sum) / std::sqrt(energy * tapEnergy) : 0;
    if (score > bestScore) {
      bestScore = score;
      bestLag = lag;
    }
  }
  ASSERT_GT(bestScore, 0.3) << "the speaker does not carry the tap's signal";
  std::printf("tap to speaker: %d frames; published %u frames (IO term %.0f)\n", bestLag, published, ioFrames);
  EXPECT_NEAR(double(bestLag), double(published) - ioFrames, 512.0);
}

// The daemon killed while the array plays: the state says the audio system is gone and the
// array is not live; started again, the array plays again by itself, and both of its sinks are
// heard.
TEST_F(ArrayPipeWire, WhileTheDaemonIsDownTheArrayIsNotReportedLive) {
  ASSERT_TRUE(runUntil([&] { return listed(kSinkA) && listed(kSinkB); }, 5));
  store->toggleRole(kSinkA, 1, Role::L);
  store->toggleRole(kSinkA, 2, Role::R);
  store->toggleRole(kSinkB, 1, Role::L);
  playArray();

  const std::string script = std::string(QUILLARY_PW_SCRIPT) + " %s " + QUILLARY_PW_TEST_DIR + " >/dev/null 2>&1";
  auto daemon = [&](const char* verb) {
    char command[1024];
    std::snprintf(command, sizeof command, script.c_str(), verb);
    return std::system(command);
  };
  ASSERT_EQ(daemon("stop"), 0);
  ASSERT_TRUE(runUntil([&] { return store->audioSystemGone.get(); }, 10)) << "the outage is not seen";
  runFor(1.0);
  auto state = store->remoteSnapshot(false);
  EXPECT_EQ(state["live"], false);
  EXPECT_EQ(state["tap"]["live"], false);
  EXPECT_NE(state["startHelp"].get<std::string>().find("audio system is not running"), std::string::npos);
  EXPECT_EQ(store->statusLabel(), "Waiting \u00B7 the audio system is gone");

  ASSERT_EQ(daemon("start"), 0);
  ASSERT_TRUE(runUntil([&] { return store->arrayPlays(); }, 30)) << "the array does not play again";
  EXPECT_FALSE(store->audioSystemGone.get());
  EXPECT_EQ(store->remoteSnapshot(false)["live"], true);

  // A tone into the tap's left channel reaches the left channel of both sinks of the new graph.
  writeToneWav(dir / "tone.wav", 30.0);
  Child player({"pw-play", "--target", kTap, (dir / "tone.wav").string()});
  const std::filesystem::path recordings[] = {dir / "a.wav", dir / "b.wav"};
  Child recorderA({"pw-record", "--target", kSinkA, "-P", "{ stream.capture.sink=true }", "--rate", "48000",
                   "--channels", "2", "--format", "f32", recordings[0].string()});
  Child recorderB({"pw-record", "--target", kSinkB, "-P", "{ stream.capture.sink=true }", "--rate", "48000",
                   "--channels", "2", "--format", "f32", recordings[1].string()});
  // 2 s of two float channels in each, however long the recorders take to come up and be linked.
  const std::uintmax_t wanted = 44 + std::uintmax_t(2 * 48000) * 2 * 4;
  EXPECT_TRUE(runUntil(
      [&] {
        for (const auto& recording : recordings) {
          std::error_code error;
          const auto size = std::filesystem::file_size(recording, error);
          if (error || size < wanted) return false;
        }
        return true;
      },
      60))
      << "the recorders did not record 2 s";
  recorderA.stop();
  recorderB.stop();
  player.stop();
  EXPECT_TRUE(store->live.get());
  EXPECT_GT(peaks(recordings[0], 2)[0], 0.02f) << "no signal reached " << kSinkA << " after the daemon returned";
  EXPECT_GT(peaks(recordings[1], 2)[0], 0.02f) << "no signal reached " << kSinkB << " after the daemon returned";
}

}  // namespace
