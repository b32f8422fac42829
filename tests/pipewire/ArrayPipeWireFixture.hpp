#pragma once
// The fixture of the tests that run the whole array on the private PipeWire test daemon: the
// store over the real engine and the discovery, as the program runs it, and the helpers that
// make sinks, probes and signals in the graph and measure what the speakers carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HangWatch.hpp"
#include "appservices/AppStoreHousehold.hpp"
#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/WorkPool.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "platform/audio/SimSignal.hpp"
#include "platform/audio/TapNodeProperties.hpp"
#include "store/StoreFixture.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace ArrayPipeWireTest {

using namespace PipeWireTools;
using namespace std::chrono_literals;

constexpr char kTap[] = "QuillaryTap_UID";
// The sink players are linked to while the tap is the default output: the tap's front.
constexpr char kFront[] = "QuillaryFront.QuillaryTap_UID";
constexpr char kSinkA[] = "test-sink-a";
constexpr char kSinkB[] = "test-sink-b";

// A null sink named uid whose global carries no channel count (two ports, FL and FR), or,
// stated, one that names its two channels; extra: more node properties.
void makeSink(const std::string& uid, bool stated = false, const std::string& extra = "");
void dropSink(const std::string& uid);
// A user's mono output: a null sink with a single MONO channel.
void makeMonoSink(const std::string& uid);
// A four-channel recorder of the tap's left and right (FL, FR) beside the left and right
// speakers (RL, RR). It never drives the graph: it follows the tap or a speaker.
void makeProbe(const std::string& uid);
// The links that feed the probe.
std::vector<std::string> probeLinksOf(const std::string& probe, const std::string& left, const std::string& right);
// Noise on the first channel, silence on the second, 48 kHz 16-bit.
void writeNoiseWav(const std::filesystem::path& path, double seconds);
// Independent noise on both channels of a 48 kHz 16-bit file, or the same noise on both (mono).
void writeStereoNoiseWav(const std::filesystem::path& path, double seconds, bool mono = false);
// The output port linked to an input port ("node:port"), from pw-link's list; empty when none.
std::string feederOf(const std::string& input);
// How many sinks the graph lists, the tap's front left out.
size_t sinkCount();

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
CrossTalk crossTalk(const std::filesystem::path& wav);

// What the graph did while a test ran, for its failure message: every 50 ms a thread reads the
// links (pw-link -l) and the default metadata, and notes each link of a node whose name holds one
// of `watched` that appears or goes and each default that changes, with the time since the
// timeline began; mark() notes the test's own steps among them.
class GraphTimeline {
 public:
  explicit GraphTimeline(std::vector<std::string> watched);
  ~GraphTimeline();
  void mark(const std::string& step);
  double seconds() const;
  // The notes so far, one a line, then the graph as it is now (graphNow).
  std::string report();

 private:
  void note(const std::string& line);
  void read(std::set<std::string>& links, std::map<std::string, std::string>& defaults);
  std::vector<std::string> watched_;
  std::chrono::steady_clock::time_point from_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::vector<std::string> notes_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The graph as it is now, for a failure message: its links, the default metadata, what the
// daemon's log says of the watched names, and each node whose name holds one of `watched`, with
// its state.
std::string graphNow(const std::vector<std::string>& watched);

// When the first sample louder than `level` comes in a recording of `channels` float channels,
// in seconds from its start; negative when none does.
double firstLoudAt(const std::filesystem::path& wav, uint32_t channels, float level);

// The longest run of frames in a recording of `channels` float channels, from `from` seconds
// into it and between its first and its last loud frame there (a sample louder than `level`),
// in which no channel is louder than `level`; with the second it begins at. A recording without
// a loud frame has none (0 frames).
struct SilentRun {
  size_t at = 0;  // its first frame in the recording
  size_t frames = 0;
};
struct Silence {
  size_t frames = 0;            // the longest run
  double at = 0;                // where it began
  size_t total = 0;             // every run of two frames or more, together
  std::vector<SilentRun> runs;  // those runs (silenceNotFromTheTap)
  size_t lag = 0;               // the speaker's delay behind the tap, in frames (silenceNotFromTheTap)
};
Silence longestSilence(const std::filesystem::path& wav, uint32_t channels, float level, double from = 0);
// The longest silence on the left speaker of a probe's recording (tap FL, FR, then the left and
// right speakers: makeProbe) that the tap did not carry itself: a speaker's quiet frame counts
// only when the tap's left sounded through the quantum either side of where that frame came from
// (the speaker's delay behind the tap is found first, from `from` on). What this leaves is what
// the array lost between its input and its outputs; a cycle the starved graph drops (the tap's
// monitor, the player and the probe miss it alike) is the graph's. From `from` seconds on. The
// total leaves out single quiet frames: noise passes near zero now and then, never twice running.
Silence silenceNotFromTheTap(const std::filesystem::path& wav, double from);
// How many seconds of `channels` float channels a recorder's WAV file holds so far.
double recordedSeconds(const std::filesystem::path& wav, uint32_t channels);

// Where a recorder's WAV file stood at each moment: a thread of its own reads how many frames it
// holds every 2 ms or so on the host clock, from construction to stop().
class RecordingClock {
 public:
  RecordingClock(std::filesystem::path wav, uint32_t channels);
  ~RecordingClock() { stop(); }
  void stop();
  // After stop(): the frames the file held at the last reading before host time ns and at the
  // first after it (a loaded machine may space the readings out: the two bound the moment
  // whatever the spacing). None outside the readings.
  std::optional<std::pair<size_t, size_t>> framesAround(uint64_t ns) const;

 private:
  std::vector<std::pair<uint64_t, size_t>> readings_;  // host time, frames
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A skip of the graph placed in a probe's recording: its frames lie within [from, to) on the
// speaker's channel.
struct SkipInRecording {
  size_t from = 0, to = 0;
  size_t frames = 0;
};
// What the speaker lost that the graph's skips do not answer for: each silent run less the skips
// that fell on it (within `slack` frames either side), never below zero, summed. A skip's frames
// are credited once, in order to the runs it fell on (a long skip the recorder met in pieces
// answers for each piece), and a skip that fell where the speaker sounded (the tap and the probe
// were left out with it) is credit to none.
size_t silenceNotCredited(const std::vector<SilentRun>& runs, const std::vector<SkipInRecording>& skips, size_t slack);

class ArrayPipeWire : public StoreFixture {
 protected:
  ArrayPipeWire() = default;
  // On a manual clock, runUntil() moves the loop's clock with the real one and skip() moves it
  // past a long wait at once.
  explicit ArrayPipeWire(RunLoop::ClockKind clock) : clockKind(clock), host(clock) {}
  MainLoop& mainLoop() override { return host; }

  // The test graph's daemon script: "stop", "start" or "restart"; its exit status. What it says
  // of a start that went wrong (a session manager it had to restart) reaches the test's output.
  static int daemon(const char* verb) {
    return std::system((std::string(QUILLARY_PW_SCRIPT) + " " + verb + " " QUILLARY_PW_TEST_DIR " >/dev/null").c_str());
  }
  void drainLoop() override { host.drain(); }

  void SetUp() override {
    // Half a minute inside the tests' CTest timeout (300 s): a hang is shown before it is killed.
    hangWatch.emplace(std::chrono::seconds(270));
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
    // A start still running when the test ends (a restart's start waiting on a slow graph) holds
    // the engine, and the engine the audio system with its listeners: it ends here, while the
    // main loop it posts to, and they their notices, still exists.
    EXPECT_TRUE(WorkPool::userInitiated().waitUntilIdle(60)) << "an array start still running after the test";
    host.drain();
    for (const auto& uid : made) dropSink(uid);
    graphTool("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null 2>&1");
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
    hangWatch.reset();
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
    realDiscovery = std::make_shared<AudioSystemDiscovery>(sys);
    realDiscovery->installDeviceListListener();
    store = makeStore(false, realEngine, realDiscovery);
  }

  // What the store said, for a failure message: its state (a start still running among it),
  // whether the audio system counts as running, its last failure and its activity rows (the
  // notices among them), oldest first; then the graph as it is now around the watched nodes.
  std::string whatTheStoreSaid(const std::vector<std::string>& watched) {
    std::string said = "the store: " + store->statusLabel() + (store->starting.get() ? ", a start running" : "") +
                       "\nthe audio system: " + (sys && sys->serviceRunning() ? "running" : "not running") +
                       "\nits last failure: " +
                       (store->lastFailure.get() ? store->lastFailure.get()->message : std::string("none")) +
                       "\nits activity:\n";
    for (const auto& row : store->activityLog.get()) said += "  " + row.text + "\n";
    return said + graphNow(watched);
  }

  // The latency test's run at `quantum`, changed to `changeTo` while playing when that is not 0.
  void holdPublishedLatency(int quantum, int changeTo = 0);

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
  std::shared_ptr<AudioSystemDiscovery> realDiscovery;
  std::shared_ptr<AppStore> store;
  std::vector<std::string> made;
  // From the start of SetUp to the end of TearDown.
  std::optional<HangWatch> hangWatch;
};

}  // namespace ArrayPipeWireTest
