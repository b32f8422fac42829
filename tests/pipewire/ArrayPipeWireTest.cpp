// The whole array on the private PipeWire test daemon: the store over the real engine and the
// discovery, as the program runs it. Sinks made here are null sinks that name no channel count
// (as a sound server's own null sinks do): their channels come with their ports. A sink that
// leaves and comes back while the array plays is heard again; sinks added in a row are all
// listed; the latency published to the tap is what a player's sound takes to a speaker; a
// stereo player stays stereo across restarts, and gets its stereo back on the installed tap
// when the user's Stop and Start take it to a mono device and back; after an outage of the
// daemon the household monitor restarts the array without sending players to the user's
// device, and hands the output back to that device when the speakers stay away.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "appservices/AppStoreHousehold.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/CoreAudioDiscovery.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"
#include "platform/audio/TapNodeProperties.hpp"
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
// stated, one that names its two channels; extra: more node properties.
void makeSink(const std::string& uid, bool stated = false, const std::string& extra = "") {
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid + "\" media.class=Audio/Sink object.linger=true" +
                              (stated ? " audio.channels=2 audio.position=[FL FR]" : "") + " " + extra + " }' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}
void dropSink(const std::string& uid) { std::system(("pw-cli destroy " + uid + " >/dev/null 2>&1").c_str()); }

// A user's mono output: a null sink with a single MONO channel.
void makeMonoSink(const std::string& uid) {
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid +
                              "\" media.class=Audio/Sink object.linger=true audio.channels=1 audio.position=[MONO] }' "
                              ">/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

// A four-channel recorder of the tap's left and right (FL, FR) beside the left and right
// speakers (RL, RR). It never drives the graph: it follows the tap or a speaker.
void makeProbe(const std::string& uid) {
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid +
                              "\" media.class=Audio/Sink object.linger=true node.driver=false audio.channels=4 "
                              "audio.position=[FL FR RL RR] }' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
}
// The links that feed the probe.
std::vector<std::string> probeLinksOf(const std::string& probe, const std::string& left, const std::string& right) {
  return {std::string(kTap) + ":monitor_FL " + probe + ":playback_FL",
          std::string(kTap) + ":monitor_FR " + probe + ":playback_FR", left + ":monitor_FL " + probe + ":playback_RL",
          right + ":monitor_FL " + probe + ":playback_RR"};
}

// Noise on the first channel, silence on the second, 48 kHz 16-bit.
void writeNoiseWav(const std::filesystem::path& path, double seconds) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * 2, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  for (uint32_t i = 0; i < frames; ++i) samples[size_t(i) * 2] = int16_t(noise(rng));
  writeWav16(path, samples, 2);
}

struct CrossTalk;

class ArrayPipeWire : public StoreFixture {
 protected:
  ArrayPipeWire() = default;
  // On a manual clock, runUntil() moves the loop's clock with the real one and skip() moves it
  // past a long wait at once.
  explicit ArrayPipeWire(RunLoop::ClockKind clock) : clockKind(clock), host(clock) {}
  MainLoop& mainLoop() override { return host; }

  // The test graph's daemon script: "stop", "start" or "restart"; its exit status.
  static int daemon(const char* verb) {
    return std::system((std::string(QUILLARY_PW_SCRIPT) + " " + verb + " " QUILLARY_PW_TEST_DIR " >/dev/null 2>&1").c_str());
  }
  void drainLoop() override { host.drain(); }

  void SetUp() override {
    StoreFixture::SetUp();
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    auto choice = makeAudioSystem("pipewire");
    ASSERT_TRUE(choice.system) << choice.error;
    wireStore(choice.system);
  }

  void TearDown() override {
    if (store && store->live.get()) store->stopEngine(false);
    store.reset();
    realEngine.reset();
    realDiscovery.reset();
    for (const auto& uid : made) dropSink(uid);
    std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null 2>&1");
    setSharedAudioSystem(nullptr);
    // The session manager of the test graph (WirePlumber 0.4) can crash when sinks come and go
    // under links it did not make; without it no client can set the default output. The graph
    // is started afresh for the tests after this one.
    if (commandOutput("pw-cli ls Metadata 2>/dev/null").find("metadata.name = \"default\"") == std::string::npos) {
      std::printf("the test graph's session manager is gone: the graph is started afresh\n");
      daemon("restart");
    }
    unsetenv("QUILLARY_SUPPORT_DIR");
    StoreFixture::TearDown();
  }

  bool runUntil(const std::function<bool()>& done, double seconds) {
    if (!manualClock()) return host.runUntil(done, seconds);
    const auto from = std::chrono::steady_clock::now();
    auto last = from;
    for (;;) {
      host.drain();
      if (done()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (std::chrono::duration<double>(now - from).count() >= seconds) return false;
      std::this_thread::sleep_for(5ms);
      const auto after = std::chrono::steady_clock::now();
      host.advance(std::chrono::duration<double>(after - last).count());
      last = after;
    }
  }
  bool manualClock() const { return clockKind == RunLoop::ClockKind::manual; }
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

  // The user's mono device as the default, two speakers routed L and R with the probe beside
  // them, and the array playing.
  void playOverAMonoDefault(const std::string& mono, const std::string& left, const std::string& right,
                            const std::string& probe) {
    makeMonoSink(mono);
    makeSink(left);
    makeSink(right);
    makeProbe(probe);
    ASSERT_TRUE(runUntil([&] { return listed(left) && listed(right) && sys->deviceForUID(mono); }, 5));
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(mono)), AudioError::ok);
    ASSERT_TRUE(
        runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>(mono); }, 5));
    store->toggleRole(left, 1, Role::L);
    store->toggleRole(right, 1, Role::R);
    playArray();
  }

  // The program's wiring on the given audio system: the shared system, the engine, the device
  // list and the store.
  void wireStore(std::shared_ptr<AudioSystem> system) {
    sys = std::move(system);
    setSharedAudioSystem(sys);
    realEngine = RealAudioEngine::make();
    realDiscovery = std::make_shared<CoreAudioDiscovery>(sys);
    realDiscovery->installDeviceListListener();
    store = makeStore(false, realEngine, realDiscovery);
  }

  void holdPublishedLatency(int quantum);

  // Plays sink A as L/R, quits as a quit while playing does (the array is to resume at the next
  // launch), stops the daemon and launches again with QUILLARY_AUDIO=pipewire: the audio system
  // is PipeWire, waiting for its daemon, and the store has asked to resume.
  void quitPlayingThenLaunchBeforeTheDaemon() {
    ASSERT_TRUE(runUntil([&] { return listed(kSinkA) != nullptr; }, 5));
    store->toggleRole(kSinkA, 1, Role::L);
    store->toggleRole(kSinkA, 2, Role::R);
    playArray();
    store->stopEngine(false);
    store.reset();
    realEngine.reset();
    realDiscovery.reset();
    setSharedAudioSystem(nullptr);
    sys.reset();
    Settings::standard().setBool("wasLive", true);

    ASSERT_EQ(daemon("stop"), 0);
    setenv("QUILLARY_AUDIO", "pipewire", 1);
    auto choice = makeAudioSystem("");
    unsetenv("QUILLARY_AUDIO");
    ASSERT_TRUE(choice.system) << choice.error;
    ASSERT_EQ(choice.system->name(), "pipewire");
    ASSERT_TRUE(choice.waiting);
    wireStore(choice.system);
    store->autoResumeIfWasLive();
  }
  // Records a four-channel probe (the tap's left and right, the left and right speakers) for a
  // second and prints and returns how much each speaker carries of the tap's other channel.
  CrossTalk measureCrossTalk(const std::string& probe, const std::string& when);
  int recordings = 0;

  RunLoop::ClockKind clockKind = RunLoop::ClockKind::host;
  RunLoop host{clockKind};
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
  Child recorder(sinkRecorder(uid, 2, dir / "back.wav"));
  EXPECT_TRUE(runUntil([&] { return listed(uid) && store->liveMemberUIDs->count(uid) && !store->starting.get(); }, 2))
      << "not listed and taken into the array within 2 s";
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  runFor(std::max(0.0, 2.0 - waited));
  recorder.stop();
  player.stop();
  EXPECT_TRUE(store->live.get());
  EXPECT_GT(peaks(dir / "back.wav", 2)[0], 0.02f) << "no signal reached the returned sink within 2 s";
}

// The lag (second channel behind the first) of the strongest normalised cross-correlation of a
// two-channel recording, 0 … 8192 frames; -1 when the second does not carry the first.
int recordedLag(const std::filesystem::path& recording) {
  std::string error;
  auto signal = SimSignal::fromWavFile(recording, false, &error);
  EXPECT_TRUE(signal && signal->samples) << error;
  if (!signal || !signal->samples) return -1;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 2;
  EXPECT_GT(frames, 48000u);
  if (frames < 48000u) return -1;
  const size_t from = 4096, span = std::min<size_t>(48000, frames - from - 8192);
  double bestScore = 0;
  int bestLag = -1;
  double firstEnergy = 0;
  for (size_t i = from; i < from + span; ++i) firstEnergy += double(s[2 * i]) * s[2 * i];
  for (int lag = 0; lag <= 8192; ++lag) {
    double sum = 0, energy = 0;
    for (size_t i = from; i < from + span; ++i) {
      const double second = s[2 * (i + size_t(lag)) + 1];
      sum += double(s[2 * i]) * second;
      energy += second * second;
    }
    const double score = energy > 0 && firstEnergy > 0 ? std::fabs(sum) / std::sqrt(energy * firstEnergy) : 0;
    if (score > bestScore) {
      bestScore = score;
      bestLag = lag;
    }
  }
  EXPECT_GT(bestScore, 0.3) << "the speaker does not carry the player's signal";
  return bestScore > 0.3 ? bestLag : -1;
}

// The output port linked to an input port ("node:port"), from pw-link's list; empty when none.
std::string feederOf(const std::string& input) {
  // A line break before the list, so that its first port is found like every other.
  const std::string links = "\n" + commandOutput("pw-link -l");
  const size_t at = links.find("\n" + input + "\n");
  if (at == std::string::npos) return "";
  const size_t from = links.find("|<- ", at + input.size() + 2);
  const size_t next = links.find('\n', at + input.size() + 2);
  if (from == std::string::npos || from > links.find('\n', next + 1)) return "";
  const size_t end = links.find('\n', from);
  return links.substr(from + 4, end - from - 4);
}

// The latency a player meets, measured in the graph against what the tap reports to players,
// over several starts (QUILLARY_LATENCY_STARTS, 2 unless set) at one quantum, with the tap
// driving the graph and with the speaker driving it. The player is a null sink a file plays
// into, linked to the tap as a player's stream is: a probe records the player's output and the
// speaker's side by side, so the lag between them is what the player's sound takes to the
// speaker's input, the cycle it waits for a driving tap included. These null sinks report no
// latency of their own.
void ArrayPipeWire::holdPublishedLatency(int quantum) {
  const char* startsSet = std::getenv("QUILLARY_LATENCY_STARTS");
  const int starts = startsSet ? std::max(1, std::atoi(startsSet)) : 2;
  const std::string player = "test-lat-player", probe = "test-lat-probe", follower = "test-lat-follower",
                    driver = "test-lat-driver";
  made.insert(made.end(), {player, probe, follower, driver});
  // Only the tap, or only the driving speaker, can drive the graph they share.
  makeSink(player, true, "node.driver=false");
  makeSink(probe, true, "node.driver=false");
  makeSink(follower, true, "node.driver=false");
  makeSink(driver, true, "priority.driver=30000");
  ASSERT_TRUE(runUntil([&] { return listed(follower) && listed(driver); }, 5));
  writeNoiseWav(dir / "noise.wav", 30.0);
  ASSERT_EQ(std::system(("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum == 512 ? 0 : quantum) +
                         " >/dev/null")
                            .c_str()),
            0);
  for (const std::string& speaker : {follower, driver}) {
    SCOPED_TRACE((speaker == driver ? "a speaker drives, quantum " : "the tap drives, quantum ") +
                 std::to_string(quantum));
    store->toggleRole(speaker, 1, Role::L);
    const std::string toTap = player + ":monitor_FL " + kTap + ":playback_FL";
    ASSERT_EQ(std::system(("pw-link " + toTap).c_str()), 0);
    for (int start = 1; start <= starts; ++start) {
      Child playing({"pw-play", "--target", player, (dir / "noise.wav").string()});
      playArray();
      // The probe is linked once the graph runs with its driver: links made while the graph
      // changed drivers were seen taking the previous cycle's player output. What the array
      // writes into the speaker is taken where the speaker takes it: a driving speaker plays
      // its input a cycle later, a wait its own reported latency accounts for.
      const std::string feed = feederOf(speaker + ":playback_FL");
      ASSERT_FALSE(feed.empty()) << "the array feeds no speaker port";
      const std::vector<std::string> links = {player + ":monitor_FL " + probe + ":playback_FL",
                                              "'" + feed + "' " + probe + ":playback_FR"};
      for (const auto& link : links) ASSERT_EQ(std::system(("pw-link " + link).c_str()), 0);
      const AudioDeviceID tap = *sys->deviceForUID(kTap);
      ASSERT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames != 0; }, 5)) << "nothing published";
      runFor(0.5);
      const auto recording = dir / ("probe" + std::to_string(quantum) + speaker + std::to_string(start) + ".wav");
      {
        Child recorder(sinkRecorder(probe, 2, recording));
        EXPECT_TRUE(runUntil([&] { return recordingsHold({recording}, 2, 2.5); }, 60)) << "the recorder did not record 2.5 s";
        recorder.stop();
      }
      const uint32_t published = sys->deviceInfo(tap)->outputLatencyFrames;
      playing.stop();
      for (const auto& link : links) std::system(("pw-link -d " + link + " >/dev/null 2>&1").c_str());
      store->startStop();
      ASSERT_FALSE(store->live.get());
      EXPECT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames == 0; }, 5))
          << "the published latency stays after Stop";
      const int measured = recordedLag(recording);
      std::printf("quantum %d, %s, start %d: player to speaker %d frames; published %u frames\n", quantum,
                  speaker == driver ? "a speaker drives" : "the tap drives", start, measured, published);
      EXPECT_NEAR(double(measured), double(published), 96.0) << "start " << start << ": more than 2 ms apart";
    }
    // Our links go before the sinks do (the session manager stumbles over links it did not make
    // vanishing with their sink).
    std::system(("pw-link -d " + toTap + " >/dev/null 2>&1").c_str());
    store->toggleRole(speaker, 1, Role::L);
  }
  std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null");
}

TEST_F(ArrayPipeWire, PublishedLatencyAtQuantum512) { holdPublishedLatency(512); }
TEST_F(ArrayPipeWire, PublishedLatencyAtQuantum1024) { holdPublishedLatency(1024); }

// The quantum changed while the array plays with the tap driving: the published figure follows
// it (one quantum more), and the plan stays as it was, since no speaker's reported latency
// changed with it (these null sinks report none).
TEST_F(ArrayPipeWire, AQuantumChangeIsPublishedWithoutRebuildingThePlan) {
  const std::string follower = "test-quantum-follower";
  made.push_back(follower);
  makeSink(follower, true, "node.driver=false");
  ASSERT_TRUE(runUntil([&] { return listed(follower) != nullptr; }, 5));
  store->toggleRole(follower, 1, Role::L);
  playArray();
  const AudioDeviceID tap = *sys->deviceForUID(kTap);
  ASSERT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames != 0; }, 5)) << "nothing published";
  const uint32_t before = sys->deviceInfo(tap)->outputLatencyFrames;
  const int rebuilds = realEngine->syncBookForTesting().rebuilds;
  ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null"), 0);
  EXPECT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames == before + 512; }, 10))
      << "published " << sys->deviceInfo(tap)->outputLatencyFrames << " frames, " << before << " before";
  EXPECT_EQ(realEngine->syncBookForTesting().rebuilds, rebuilds) << "the plan was made again";
}

// Independent noise on both channels of a 48 kHz 16-bit file, or the same noise on both (mono).
void writeStereoNoiseWav(const std::filesystem::path& path, double seconds, bool mono = false) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * 2, 0);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[size_t(i) * 2] = int16_t(noise(rng));
    samples[size_t(i) * 2 + 1] = mono ? samples[size_t(i) * 2] : int16_t(noise(rng));
  }
  writeWav16(path, samples, 2);
}

// A recording of four channels: the tap's left and right (what the player put in) and the left
// and right speakers. How much of the tap's other channel each speaker carries: the normalised
// correlation at the delay the left speaker has behind the tap's left (found within 8192
// frames), the larger of the two; with the quieter speaker's RMS level, and how much the left
// speaker carries of the tap's left at that delay (none when the player does not reach the tap's
// left channel at all).
struct CrossTalk {
  double otherChannel = 1;
  double ownChannel = 0;
  double quieterRms = 0;
  int lag = -1;
};
CrossTalk crossTalk(const std::filesystem::path& wav) {
  std::string error;
  auto signal = SimSignal::fromWavFile(wav, false, &error);
  if (!signal || !signal->samples) return {};
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 4;
  if (frames < 4096 + 8192 + 12000) return {};
  const size_t from = 4096, span = 12000;
  auto at = [&](size_t frame, int channel) { return double(s[4 * frame + size_t(channel)]); };
  auto correlation = [&](int tapChannel, int speakerChannel, int lag) {
    double sum = 0, e1 = 0, e2 = 0;
    for (size_t i = from; i < from + span; ++i) {
      const double x = at(i, tapChannel), y = at(i + size_t(lag), speakerChannel);
      sum += x * y;
      e1 += x * x;
      e2 += y * y;
    }
    return e1 > 0 && e2 > 0 ? std::fabs(sum) / std::sqrt(e1 * e2) : 0.0;
  };
  CrossTalk out;
  double best = 0;
  for (int lag = 0; lag <= 8192; ++lag) {
    const double c = correlation(0, 2, lag);
    if (c > best) {
      best = c;
      out.lag = lag;
    }
  }
  out.ownChannel = best;
  out.otherChannel = std::max(correlation(1, 2, out.lag), correlation(0, 3, out.lag));
  double eL = 0, eR = 0;
  for (size_t i = from; i < from + span; ++i) {
    eL += at(i, 2) * at(i, 2);
    eR += at(i, 3) * at(i, 3);
  }
  out.quieterRms = std::sqrt(std::min(eL, eR) / double(span));
  return out;
}

CrossTalk ArrayPipeWire::measureCrossTalk(const std::string& probe, const std::string& when) {
  const auto recording = dir / ("speakers" + std::to_string(++recordings) + ".wav");
  Child recorder(sinkRecorder(probe, 4, recording));
  EXPECT_TRUE(runUntil([&] { return recordingsHold({recording}, 4, 1.0); }, 30))
      << when << ": the recorder did not record 1 s";
  recorder.stop();
  const CrossTalk talk = crossTalk(recording);
  std::printf("%s: each speaker's correlation with the other channel at most %.3f, the left with its own %.3f "
              "(delay %d frames, quieter RMS %.4f)\n",
              when.c_str(), talk.otherChannel, talk.ownChannel, talk.lag, talk.quieterRms);
  return talk;
}

// A stereo player that follows the system output, with a mono device as the user's previous
// output: its left and right reach different speakers before and after each restart the user
// did not ask for (a member admitted, the lip-sync trim changed, the whole-home step changed). The
// system output stays on the tap throughout; were it handed to the mono device for a moment,
// the session manager would bring the player back to the tap as one mono channel. The same
// measure on a mono player is its control.
TEST_F(ArrayPipeWire, AStereoPlayerStaysStereoAcrossRestartsWithAMonoPreviousOutput) {
  const std::string mono = "test-prev-mono", left = "test-spk-left", right = "test-spk-right",
                    joiner = "test-spk-joiner", probe = "test-stereo-probe";
  made.insert(made.end(), {mono, left, right, joiner, probe});
  playOverAMonoDefault(mono, left, right, probe);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap));

  const std::vector<std::string> probeLinks = probeLinksOf(probe, left, right);
  for (const auto& link : probeLinks) ASSERT_EQ(std::system(("pw-link " + link).c_str()), 0);
  auto measure = [&](const char* when) { return measureCrossTalk(probe, when); };
  auto restarted = [&](const char* what) {
    EXPECT_TRUE(runUntil([&] { return store->live.get() && !store->starting.get(); }, 30))
        << what << ": the array did not play again";
    runFor(1.0);
    EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap)) << what;
  };

  // The control, while the left and right speakers are the whole array (a centre speaker would
  // take all of a mono signal).
  writeStereoNoiseWav(dir / "mono.wav", 60.0, true);
  {
    Child monoPlayer({"pw-play", (dir / "mono.wav").string()});
    runFor(3.0);
    const CrossTalk control = measure("a mono player");
    EXPECT_GT(control.otherChannel, 0.5) << "the measure does not see a mono player as mono";
  }
  runFor(0.5);
  writeStereoNoiseWav(dir / "stereo.wav", 120.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  runFor(3.0);
  auto stereo = [&](const char* when) {
    const CrossTalk talk = measure(when);
    EXPECT_GT(talk.quieterRms, 0.01) << when << ": a speaker is silent";
    EXPECT_LT(talk.otherChannel, 0.1) << when << ": a speaker carries the other channel";
  };
  stereo("before any restart");
  // Every default the system output takes from here on, as the session manager settles it.
  std::mutex defaultsLock;
  std::vector<std::string> defaults;
  AudioListenerID watch = 0;
  ASSERT_EQ(sys->addListener(
                kAudioSystemObject, AudioProperty::defaultOutput, [&](std::function<void()> f) { host.post(std::move(f)); },
                [&] {
                  const auto uid = RealAudioEngine::systemDefaultOutputUID();
                  std::lock_guard<std::mutex> l(defaultsLock);
                  defaults.push_back(uid.value_or("none"));
                },
                &watch),
            AudioError::ok);

  makeSink(joiner);
  ASSERT_TRUE(runUntil([&] { return listed(joiner) != nullptr; }, 5));
  store->toggleRole(joiner, 1, Role::C);
  ASSERT_TRUE(runUntil([&] { return store->liveMemberUIDs->count(joiner) > 0; }, 30)) << "the joiner was not admitted";
  restarted("admission");
  stereo("after a member was admitted");

  store->lipsyncTrimMs.set(20);
  restarted("lip-sync change");
  stereo("after a lip-sync change");

  store->wholeHome.set(!store->wholeHome.get());  // restarts the array for the new step
  restarted("whole-home restart");
  stereo("after a whole-home restart");
  sys->removeListener(watch);
  {
    std::lock_guard<std::mutex> l(defaultsLock);
    for (const auto& uid : defaults) EXPECT_EQ(uid, kTap) << "the system output left the tap during a restart";
  }

  // A Stop the user asked for hands the output back to the mono device, and the session
  // manager moves the player there, mono. What a Start then gives is printed here: this graph's
  // two-channel tap has no channel that takes a mono stream as it is, so the player comes back
  // FL/FR by itself. The installed tap has one (FC), where WirePlumber 0.4.13 keeps a moved mono
  // stream; ArrayPipeWireOnTheInstalledTap holds that Start gives the player stereo there too.
  store->startStop();
  EXPECT_FALSE(store->live.get());
  EXPECT_TRUE(
      runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>(mono); }, 5));
  runFor(1.5);
  std::printf("the player's links while stopped:\n%s", commandOutput("pw-link -l | grep -A1 '^pw-play'").c_str());
  playArray();
  runFor(1.5);
  std::printf("the player's links after Start:\n%s", commandOutput("pw-link -l | grep -A1 '^pw-play'").c_str());
  measure("after a Stop and Start the user asked for");

  player.stop();
  for (const auto& link : probeLinks) std::system(("pw-link -d " + link + " >/dev/null 2>&1").c_str());
  // A real stop hands the output back.
  store->startStop();
  EXPECT_FALSE(store->live.get());
  EXPECT_TRUE(
      runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>(mono); }, 5));
}

// How many sinks the graph lists.
size_t sinkCount() {
  const std::string nodes = commandOutput("pw-cli ls Node");
  size_t count = 0;
  for (size_t at = nodes.find("\"Audio/Sink\""); at != std::string::npos; at = nodes.find("\"Audio/Sink\"", at + 1)) {
    ++count;
  }
  return count;
}

// A mono player that refuses to be remixed keeps its one channel on a stereo sink, so it never
// turns stereo on the way to the tap: Start gives up waiting for it, the array plays with the
// tap as the default, the player follows it there, and no sink is added to the graph.
TEST_F(ArrayPipeWire, AMonoPlayerThatWillNotBeRemixedDoesNotHoldUpStart) {
  const std::string mono = "test-user-mono", left = "test-spk-left";
  made.insert(made.end(), {mono, left});
  makeMonoSink(mono);
  makeSink(left);
  ASSERT_TRUE(runUntil([&] { return listed(left) && sys->deviceForUID(mono); }, 5));
  ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(mono)), AudioError::ok);
  ASSERT_TRUE(runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>(mono); },
                       5));
  store->toggleRole(left, 1, Role::L);
  {
    std::vector<int16_t> samples(48000 * 60);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> noise(-12000, 12000);
    for (auto& sample : samples) sample = int16_t(noise(rng));
    writeWav16(dir / "mono.wav", samples, 1);
  }
  Child player({"pw-play", "-P", "{ stream.dont-remix = true }", (dir / "mono.wav").string()});
  auto feeds = [&](const std::string& input) { return feederOf(input).rfind("pw-play:", 0) == 0; };
  ASSERT_TRUE(runUntil([&] { return feeds(mono + ":playback_MONO"); }, 10)) << "the player does not play on " << mono;
  const size_t sinksBefore = sinkCount();

  playArray();
  EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap));
  EXPECT_TRUE(runUntil([&] { return feeds(std::string(kTap) + ":playback_FL"); }, 10))
      << "the player did not follow the default to the tap";
  EXPECT_EQ(sinkCount(), sinksBefore) << "a sink was left in the graph";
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
  Child recorderA(sinkRecorder(kSinkA, 2, recordings[0]));
  Child recorderB(sinkRecorder(kSinkB, 2, recordings[1]));
  EXPECT_TRUE(runUntil([&] { return recordingsHold({recordings[0], recordings[1]}, 2, 2.0); }, 60))
      << "the recorders did not record 2 s";
  recorderA.stop();
  recorderB.stop();
  player.stop();
  EXPECT_TRUE(store->live.get());
  EXPECT_GT(peaks(recordings[0], 2)[0], 0.02f) << "no signal reached " << kSinkA << " after the daemon returned";
  EXPECT_GT(peaks(recordings[1], 2)[0], 0.02f) << "no signal reached " << kSinkB << " after the daemon returned";
}

// QUILLARY_AUDIO=pipewire with the daemon down at launch: PipeWire is waited for, never the
// simulation: no simulated speaker is listed, the state says the audio system is not running,
// and the array that played at the last quit plays within 3 s of the daemon's return.
TEST_F(ArrayPipeWire, PipeWireAskedForIsWaitedForAndPlaysWhenItComes) {
  ASSERT_NO_FATAL_FAILURE(quitPlayingThenLaunchBeforeTheDaemon());
  runFor(1.5);
  EXPECT_TRUE(store->speakers.get().empty() || std::none_of(store->speakers.get().begin(), store->speakers.get().end(),
                                                            [](const SpeakerDevice& d) {
                                                              return d.status != DeviceStatus::lost;
                                                            }))
      << "a speaker is listed while PipeWire is away";
  EXPECT_TRUE(store->audioSystemGone.get());
  auto state = store->remoteSnapshot(false);
  EXPECT_EQ(state["live"], false);
  EXPECT_NE(state["startHelp"].get<std::string>().find("audio system is not running"), std::string::npos);
  EXPECT_NE(store->audioStartLine().find("waiting for the audio system"), std::string::npos) << store->audioStartLine();
  EXPECT_EQ(store->audioStartLine().find("tap is installed"), std::string::npos);

  ASSERT_EQ(daemon("start"), 0);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(runUntil([&] { return store->arrayPlays(); }, 10)) << "the array does not play";
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("the array played %.2f s after the daemon was back\n", took);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(findDevice(*store, SimAudioSystem::kSpeakerUID), nullptr) << "a simulated speaker is listed";
}

// The array with the household monitor over it, as the program wires them, on a main loop whose
// clock the test moves: at the real pace while it waits on the graph, and past a long wait at
// once with skip(). The user's device is a mono sound card: declared in the daemon's
// configuration, it comes back with the daemon after an outage, before any speaker. An outage
// here keeps the daemon's folder, so the session manager remembers its defaults across it; the
// graph is started afresh after each test.
class ArrayPipeWireOnAClock : public ArrayPipeWire {
 protected:
  static constexpr char kCard[] = "test-card-mono";
  const std::string left = "test-spk-left", right = "test-spk-right", probe = "test-stereo-probe";

  ArrayPipeWireOnAClock() : ArrayPipeWire(RunLoop::ClockKind::manual) {}

  void TearDown() override {
    wiring = {};
    ArrayPipeWire::TearDown();
    // The audio system goes before the graph restarts: its restart listener would call a
    // main loop that is gone.
    sys.reset();
    daemon("restart");
  }

  // Moves the main loop's clock forward at once, firing its timers as the time passes.
  void skip(double seconds) {
    host.advance(seconds);
    host.drain();
  }

  std::optional<std::string> systemOutput() { return RealAudioEngine::systemDefaultOutputUID(); }

  // The card (the system output), the left and right speakers routed L and R, the monitor
  // watching the daemon, and the array playing.
  void playWithACard() {
    const std::string card = std::string("factory.name=support.null-audio-sink node.name=") + kCard +
                             " node.description=\"Test Card\" media.class=Audio/Sink audio.channels=1 "
                             "audio.position=[ MONO ] object.linger=true";
    {
      std::ofstream dropIn(QUILLARY_PW_TEST_DIR "/pwconf/pipewire.conf.d/60-test-card.conf");
      dropIn << "context.objects = [ { factory = adapter args = { " << card << " } } ]\n";
    }
    ASSERT_EQ(std::system(("pw-cli create-node adapter '{ " + card + " }' >/dev/null").c_str()), 0);
    makeSpeakers();
    ASSERT_TRUE(runUntil([&] { return listed(left) && listed(right) && sys->deviceForUID(kCard); }, 5));
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kCard)), AudioError::ok);
    ASSERT_TRUE(runUntil([&] { return systemOutput() == std::optional<std::string>(kCard); }, 5));
    store->toggleRole(left, 1, Role::L);
    store->toggleRole(right, 1, Role::R);
    wiring = wireHousehold(store, realEngine);
    HouseholdMonitor::Sources sources;
    sources.watchRestart = HouseholdMonitor::Sources::system().watchRestart;
    wiring.monitor->observe(sources);
    playArray();
    ASSERT_EQ(systemOutput(), std::optional<std::string>(kTap));
  }
  // The speakers and the probe that records them beside the tap (made again after an outage).
  void makeSpeakers() {
    makeSink(left);
    makeSink(right);
    makeProbe(probe);
  }
  void linkProbe() {
    for (const auto& link : probeLinksOf(probe, left, right)) ASSERT_EQ(std::system(("pw-link " + link).c_str()), 0);
  }
  // The daemon goes and comes back; returns once the monitor holds a restart.
  void outage() {
    // As after any while of playing, the session manager has stored the tap as the output it
    // makes the default again when the daemon comes back (it stores a change after a second).
    ASSERT_TRUE(runUntil(
        [] {
          std::ifstream stored(QUILLARY_PW_TEST_DIR "/state/wireplumber/default-nodes");
          const std::string text{std::istreambuf_iterator<char>(stored), {}};
          return text.find(std::string("default.configured.audio.sink=") + kTap) != std::string::npos;
        },
        10))
        << "the session manager did not store the tap as the default output";
    ASSERT_EQ(daemon("outage"), 0);
    ASSERT_TRUE(runUntil([&] { return wiring.monitor->pending() && !store->audioSystemGone.get(); }, 30))
        << "the monitor holds no restart after the outage";
  }

  HouseholdWiring wiring;
};

// After an outage, with the user's mono card back before the speakers, a stereo player that
// follows the system output plays nothing on the card, and its left and right reach different
// speakers once the array plays again. Were the output handed to the card for the restart, the
// player would play there unprocessed (and, on the installed tap with its centre channel, come
// back to the tap as one mono channel).
TEST_F(ArrayPipeWireOnAClock, AnOutageRestartKeepsStereo) {
  playWithACard();
  outage();
  writeStereoNoiseWav(dir / "stereo.wav", 60.0);
  const auto onCard = dir / "card.wav";
  Child cardRecorder(sinkRecorder(kCard, 1, onCard));
  // The test's tap comes after the card (the script adds it once the daemon answers, where an
  // installed tap comes with the daemon): the player starts once the session manager has made
  // the remembered output, the tap, the default again.
  EXPECT_TRUE(runUntil([&] { return systemOutput() == std::optional<std::string>(kTap); }, 10))
      << "the restart handed the system output to " << systemOutput().value_or("none");
  Child player({"pw-play", (dir / "stereo.wav").string()});
  // The player plays a second and a half while the speakers are away.
  ASSERT_TRUE(runUntil([&] { return commandOutput("pw-link -l").find("pw-play") != std::string::npos; }, 10))
      << "the player is linked nowhere";
  auto recorded = [&] {
    std::error_code error;
    const auto size = std::filesystem::file_size(onCard, error);
    return error ? std::uintmax_t(0) : size;
  };
  const std::uintmax_t linkedAt = recorded();
  ASSERT_TRUE(runUntil([&] { return recorded() >= linkedAt + 48000 * 4 * 3 / 2; }, 30))
      << "the card's recorder did not record";

  makeSpeakers();
  ASSERT_TRUE(runUntil([&] { return store->arrayPlays() && !wiring.monitor->pending(); }, 30))
      << "the array does not play again";
  EXPECT_EQ(systemOutput(), std::optional<std::string>(kTap));
  linkProbe();
  const CrossTalk talk = measureCrossTalk(probe, "after the outage");
  EXPECT_GT(talk.quieterRms, 0.01) << "a speaker is silent";
  EXPECT_LT(talk.otherChannel, 0.1) << "a speaker carries the other channel";
  cardRecorder.stop();
  EXPECT_LT(peaks(onCard, 1)[0], 0.001f) << "unprocessed sound reached the user's card";
}

// After an outage whose speakers stay away past the monitor's wait (they come back after 30 s
// on the loop's clock), the system output is the user's card once the monitor gives up: the
// player is heard there, and the notice says to press Start. Start then plays on the speakers.
TEST_F(ArrayPipeWireOnAClock, SpeakersBackAfter30sFindTheOutputOnTheUsersDevice) {
  playWithACard();
  outage();
  writeStereoNoiseWav(dir / "stereo.wav", 60.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  const double away = host.now();
  skip(HouseholdMonitor::kWaitLimitSeconds + 1);
  ASSERT_TRUE(runUntil([&] { return !wiring.monitor->pending(); }, 10)) << "the monitor does not give up";
  EXPECT_TRUE(runUntil([&] { return systemOutput() == std::optional<std::string>(kCard); }, 5))
      << "the system output stays on a stopped array: " << systemOutput().value_or("none");
  EXPECT_EQ(store->lastNotice.get(),
            "The computer\u2019s audio system restarted and the array could not start again: every routed speaker is "
            "still away. Press Start when it is ready.");
  {
    const auto onCard = dir / "card.wav";
    Child cardRecorder(sinkRecorder(kCard, 1, onCard));
    ASSERT_TRUE(runUntil([&] { return recordingsHold({onCard}, 1, 1.0); }, 30)) << "the card's recorder did not record";
    cardRecorder.stop();
    EXPECT_GT(peaks(onCard, 1)[0], 0.02f) << "the player is not heard on the user's card";
  }

  skip(std::max(0.0, 30.0 - (host.now() - away)));
  makeSpeakers();
  ASSERT_TRUE(runUntil([&] { return listed(left) && listed(right); }, 10));
  skip(HouseholdMonitor::kPollSeconds * 3);
  EXPECT_FALSE(store->live.get()) << "the array started though the notice asked for Start";
  store->startStop();
  EXPECT_TRUE(runUntil([&] { return store->arrayPlays(); }, 30)) << "Start does not play";
  EXPECT_EQ(systemOutput(), std::optional<std::string>(kTap));
}

// QUILLARY_AUDIO=pipewire launched 75 s (on the loop's clock) before the daemon answers: the
// array that played at the last quit plays by itself once it does.
TEST_F(ArrayPipeWireOnAClock, ResumesWhenTheDaemonAnswers75sAfterLaunch) {
  ASSERT_NO_FATAL_FAILURE(quitPlayingThenLaunchBeforeTheDaemon());
  for (int second = 0; second < 75; ++second) {
    skip(1);
    store->refreshDevices();
  }
  EXPECT_TRUE(store->audioSystemGone.get());
  EXPECT_FALSE(store->live.get());

  ASSERT_EQ(daemon("start"), 0);
  EXPECT_TRUE(runUntil([&] { return store->arrayPlays(); }, 20)) << "the array does not resume";
}

// The array on the tap as the installed fragment declares it (sixteen channels, a centre among
// them) in place of the test graph's two-channel one. The graph is started afresh afterwards.
class ArrayPipeWireOnTheInstalledTap : public ArrayPipeWire {
 protected:
  void SetUp() override {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    std::string props;
    for (const auto& [key, value] : TapNodeProperties::installed()) {
      // Made by pw-cli, it has to outlive pw-cli, as the daemon's own tap does.
      props += " " + key + "=\"" + (key == "object.linger" ? std::string("true") : value) + "\"";
    }
    dropSink(kTap);
    ASSERT_EQ(std::system(("pw-cli create-node adapter '{" + props + " }' >/dev/null").c_str()), 0);
    for (int tries = 0; tries < 50 && commandOutput("pw-link -i").find(std::string(kTap) + ":playback_TRL") ==
                                          std::string::npos;
         ++tries) {
      std::this_thread::sleep_for(100ms);
    }
    ArrayPipeWire::SetUp();
  }
  void TearDown() override {
    ArrayPipeWire::TearDown();
    // The audio system goes before the graph restarts: its restart listener would call a main
    // loop that is gone.
    sys.reset();
    daemon("restart");
  }
};

// A stereo player that follows the system output, the user's output a mono device: the user's
// Stop hands the output back to that device, where the session manager makes the player mono;
// the user's Start then gives it its left and right on the tap again, on different speakers.
// No sink is left in the graph that was not there before, and a Stop after that hands the
// player back to the mono device (it was not pinned to the tap).
TEST_F(ArrayPipeWireOnTheInstalledTap, StopThenStartGivesAMonoDefaultsPlayersStereo) {
  const std::string mono = "test-user-mono", left = "test-spk-left", right = "test-spk-right",
                    probe = "test-stereo-probe";
  made.insert(made.end(), {mono, left, right, probe});
  playOverAMonoDefault(mono, left, right, probe);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> probeLinks = probeLinksOf(probe, left, right);
  for (const auto& link : probeLinks) ASSERT_EQ(std::system(("pw-link " + link).c_str()), 0);
  writeStereoNoiseWav(dir / "stereo.wav", 120.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  auto feeds = [&](const std::string& input) { return feederOf(input).rfind("pw-play:", 0) == 0; };
  const std::string tapLeft = std::string(kTap) + ":playback_FL", tapCentre = std::string(kTap) + ":playback_FC",
                    monoIn = mono + ":playback_MONO";
  ASSERT_TRUE(runUntil([&] { return feeds(tapLeft); }, 10)) << "the player is not linked to the tap's left";
  const size_t sinksWhilePlaying = sinkCount();

  store->startStop();
  ASSERT_FALSE(store->live.get());
  ASSERT_TRUE(runUntil([&] { return feeds(monoIn); }, 10)) << "Stop did not hand the player to the mono device";
  playArray();
  EXPECT_TRUE(runUntil([&] { return feeds(tapLeft) || feeds(tapCentre); }, 10)) << "the player did not follow Start";
  runFor(1.0);
  std::printf("the player's links after Start:\n%s", commandOutput("pw-link -l | grep -A1 '^pw-play'").c_str());
  const CrossTalk talk = measureCrossTalk(probe, "after the user's Stop and Start");
  EXPECT_GT(talk.ownChannel, 0.5) << "the left speaker does not carry the player's left";
  EXPECT_LT(talk.otherChannel, 0.1) << "a speaker carries the other channel";
  EXPECT_GT(talk.quieterRms, 0.01) << "a speaker is silent";
  EXPECT_EQ(sinkCount(), sinksWhilePlaying) << "a sink was left in the graph";

  for (const auto& link : probeLinks) std::system(("pw-link -d " + link + " >/dev/null 2>&1").c_str());
  store->startStop();
  ASSERT_FALSE(store->live.get());
  EXPECT_TRUE(runUntil([&] { return feeds(monoIn); }, 10)) << "the player stays pinned to the tap after Stop";
}

}  // namespace
