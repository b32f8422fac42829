// The latency published to the tap on the private PipeWire test daemon: what a player's sound
// takes to a speaker, against what the engine publishes and what players read of it (a native
// PipeWire stream, a pulse stream), at both quanta, with the tap or a speaker driving, and after
// a quantum change.
#include <signal.h>

#include <algorithm>

#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;

// The probe's three channels: the player's output, the speaker's input and the array's input
// (the tap's monitor, as the array reads it in the same cycle).
constexpr size_t kPlayer = 0, kSpeaker = 1, kArrayIn = 2, kProbeChannels = 3;

// Each quarter-second stretch of a recording (`most` at most, from frame 4096): where channel
// `to` best carries channel `from` (normalised cross-correlation, lags 0 … 8192 frames), with a
// line per stretch for a miss: its match at its best lag and at the next best (32 frames or more
// from it: a stretch that a missed cycle split matches at both) and the level of either side.
struct Stretch {
  double score;
  int lag;
};
std::vector<Stretch> stretchLags(const std::vector<float>& s, size_t frames, size_t from, size_t to, size_t most,
                                 std::string& lines) {
  constexpr size_t span = 12000;
  std::vector<Stretch> found;
  for (size_t at = 4096; at + span + 8192 <= frames && found.size() < most; at += span) {
    std::vector<double> byLag(8193);
    double firstEnergy = 0, secondEnergy = 0;
    for (size_t i = at; i < at + span; ++i) {
      firstEnergy += double(s[kProbeChannels * i + from]) * s[kProbeChannels * i + from];
      secondEnergy += double(s[kProbeChannels * i + to]) * s[kProbeChannels * i + to];
    }
    Stretch best{0, 0};
    for (int lag = 0; lag <= 8192; ++lag) {
      double sum = 0, energy = 0;
      for (size_t i = at; i < at + span; ++i) {
        const double second = s[kProbeChannels * (i + size_t(lag)) + to];
        sum += double(s[kProbeChannels * i + from]) * second;
        energy += second * second;
      }
      const double score = energy > 0 && firstEnergy > 0 ? std::fabs(sum) / std::sqrt(energy * firstEnergy) : 0;
      byLag[size_t(lag)] = score;
      if (score > best.score) best = {score, lag};
    }
    found.push_back(best);
    int nextLag = best.lag < 32 ? 8192 : 0;
    for (int lag = 0; lag <= 8192; ++lag)
      if (std::abs(lag - best.lag) >= 32 && byLag[size_t(lag)] > byLag[size_t(nextLag)]) nextLag = lag;
    char line[200];
    std::snprintf(line, sizeof line, "\n  %.2f s: match %.3f at %d frames, next %.3f at %d; levels %.4f and %.4f (RMS)",
                  double(at) / 48000, best.score, best.lag, byLag[size_t(nextLag)], nextLag,
                  std::sqrt(firstEnergy / span), std::sqrt(secondEnergy / span));
    lines += line;
  }
  return found;
}

// The lag that most stretches carry the signal at (within 32 frames of each other), the cleanest
// of them, and how many agree.
std::pair<int, size_t> agreedLag(const std::vector<Stretch>& found) {
  size_t agreeing = 0;
  int lag = -1;
  for (const Stretch& candidate : found) {
    if (candidate.score <= 0.3) continue;
    size_t count = 0;
    const Stretch* cleanest = &candidate;
    for (const Stretch& other : found) {
      if (other.score > 0.3 && std::abs(other.lag - candidate.lag) < 32) {
        ++count;
        if (other.score > cleanest->score) cleanest = &other;
      }
    }
    if (count > agreeing) {
      agreeing = count;
      lag = cleanest->lag;
    }
  }
  return {lag, agreeing};
}

// The lag of the speaker behind the player in a probe recording (kPlayer, kSpeaker, kArrayIn); -1
// when the speaker does not carry the player. Two thirds of the stretches must carry it at one lag,
// and the lag of the cleanest of those is answered. A graph starved of CPU drops cycles upstream of
// the array, and a stretch with such a gap correlates worse than the graph plays, or at a lag a
// quantum off. Traced per cycle on two cores each shared with a busy loop (machine load 40), the
// array's input was silent up to 78 times in a 45 s run, up to 15 cycles (0.16 s) in a row, while
// the player played and the array ran on time; the array's output followed its input at a fixed
// delay and was never silent while the input it played was loud (51,000 cycles in seven runs). A
// gap of 0.25-0.4 s with a quantum's shift before it once took two stretches of six; that
// recording, without the array's input, could not tell whose it was. Two thirds of fourteen leave
// room for a gap of half a second. What the array itself does is held apart: it may miss the cycles
// its own thread ran late (the machine woke a real-time thread up to 31 ms late, and the array's
// node was traced missing up to 6 cycles in a row, 64 ms), never more: at most 8 quanta (85 ms) in
// a row of silence on the speaker while the array's input it was playing then was loud. A re-start
// of the array's delays after a late cycle would silence a quarter second or more. A miss says each
// stretch's matches, with `seen`: what the graph did meanwhile.
int recordedLag(const std::filesystem::path& recording, const std::function<std::string()>& seen) {
  std::string error;
  auto signal = SimSignal::fromWavFile(recording, false, &error);
  EXPECT_TRUE(signal && signal->samples) << error;
  if (!signal || !signal->samples) return -1;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / kProbeChannels;
  EXPECT_GT(frames, 48000u);
  if (frames < 48000u) return -1;
  std::string playerLines, inputLines;
  const auto [lag, agreeing] = agreedLag(stretchLags(s, frames, kPlayer, kSpeaker, 14, playerLines));
  const size_t stretches = std::min<size_t>(14, (frames - 4096 - 8192) / 12000);
  const bool carried = stretches > 0 && agreeing * 3 >= stretches * 2;
  EXPECT_TRUE(carried) << "the speaker carries the player's signal at one lag in " << agreeing << " of " << stretches
                       << " stretches, fewer than two thirds; from the recording's start:" << playerLines << "\n"
                       << (carried ? std::string() : seen());
  // The array's own silences: quanta where the speaker is silent while what the array read from
  // the tap, one array delay earlier, was loud. The delay is the one most of four stretches agree on.
  const auto [through, agreeingIn] = agreedLag(stretchLags(s, frames, kArrayIn, kSpeaker, 4, inputLines));
  EXPECT_GT(agreeingIn, 0u) << "the speaker never carries the array's input:" << inputLines;
  if (agreeingIn > 0) {
    auto rms = [&](size_t channel, size_t at) {
      double e = 0;
      for (size_t i = at; i < at + 512; ++i) e += double(s[kProbeChannels * i + channel]) * s[kProbeChannels * i + channel];
      return std::sqrt(e / 512);
    };
    size_t run = 0, longest = 0;
    double longestAt = 0;
    for (size_t at = size_t(through); at + 512 <= frames; at += 512) {
      const double in = rms(kArrayIn, at - size_t(through));
      const bool own = in > 0.05 && rms(kSpeaker, at) < 0.1 * in;
      run = own ? run + 1 : 0;
      if (run > longest) {
        longest = run;
        longestAt = std::round(double(at + 512 - run * 512) / 48) / 1000;
      }
    }
    EXPECT_LE(longest, 8u) << "the speaker fell silent for " << longest << " quanta in a row from " << longestAt
                           << " s while the array's input, " << through << " frames earlier, was loud";
  }
  return carried ? lag : -1;
}

// A pulse server on the test daemon, its socket in `dir`: players that speak pulse reach the
// graph through it (PULSE_SERVER names it while it runs).
class PulseServer {
 public:
  explicit PulseServer(const std::filesystem::path& dir) : socket_(dir / "pulse.sock") {
    const auto conf = dir / "pulse-conf";
    std::filesystem::create_directories(conf / "pipewire-pulse.conf.d");
    std::filesystem::copy_file("/usr/share/pipewire/pipewire-pulse.conf", conf / "pipewire-pulse.conf",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(conf / "pipewire-pulse.conf.d" / "test.conf")
        << "pulse.properties = { server.address = [ \"unix:" << socket_.string() << "\" ] }\n";
    child_ = std::make_unique<PipeWireTools::Child>(
        std::vector<std::string>{"env", "PIPEWIRE_CONFIG_DIR=" + conf.string(), "pipewire-pulse"});
    setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  ~PulseServer() {
    unsetenv("PULSE_SERVER");
    // It inherits this process's blocked signals: only SIGKILL ends it for sure.
    if (child_->pid > 0) ::kill(child_->pid, SIGKILL);
    child_.reset();
  }
  bool up() const { return std::filesystem::exists(socket_); }

 private:
  std::filesystem::path socket_;
  std::unique_ptr<PipeWireTools::Child> child_;
};

// A player that reads the latency it is told (LatencyReader.cpp) through `way` ("native" or
// "pulse"), into the default output; its readings go to a file.
class LatencyReader {
 public:
  // target: the node a native player asks for (the default output when empty).
  LatencyReader(const std::string& way, const std::filesystem::path& file, const std::string& target = "")
      : way_(way),
        file_(file),
        child_({"sh", "-c", "exec '" QUILLARY_LATENCY_READER "' " + way + " " + target + " >'" + file.string() + "' 2>&1"}) {}
  // The last reading in frames; none before the first.
  std::optional<long> last() const {
    std::ifstream in(file_);
    std::string line;
    std::optional<long> value;
    while (std::getline(in, line)) {
      if (line.rfind("latency ", 0) == 0) value = std::atol(line.c_str() + 8);
    }
    return value;
  }
  // What it printed (a failure's cause).
  std::string output() const {
    std::ifstream in(file_);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  const std::string& way() const { return way_; }

 private:
  std::string way_;
  std::filesystem::path file_;
  PipeWireTools::Child child_;
};

// The node name of the effective default output.
std::string defaultSinkName() {
  const std::string out = PipeWireTools::commandOutput("pw-metadata -n default 0 default.audio.sink 2>/dev/null");
  const std::string key = "{\"name\":\"";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('"', at + key.size()) - at - key.size());
}

}  // namespace

namespace ArrayPipeWireTest {

// The latency a player meets, measured in the graph against what the engine publishes and what
// players read, over several starts (QUILLARY_LATENCY_STARTS, 2 unless set) at one quantum (or
// started at one and changed to another while playing), with the tap driving the graph and with
// the speaker driving it. The player is a null sink a file plays into, linked to the default
// output as a player's stream is: a probe records the player's output and the speaker's side by
// side, so the lag between them is what the player's sound takes to the speaker's input, the
// cycle it waits for a driving tap included. These null sinks report no latency of their own.
// Beside it a native PipeWire stream and a pulse stream play into the default output and print
// the latency they read: each is held within 2 ms of the measured lag, and after a quantum change
// each reads the new figure within a second of its publishing.
void ArrayPipeWire::holdPublishedLatency(int quantum, int changeTo) {
  const char* startsSet = std::getenv("QUILLARY_LATENCY_STARTS");
  const int starts = startsSet ? std::max(1, std::atoi(startsSet)) : 2;
  const std::string player = "test-lat-player", probe = "test-lat-probe", follower = "test-lat-follower",
                    driver = "test-lat-driver";
  made.insert(made.end(), {player, probe, follower, driver});
  ASSERT_TRUE(std::filesystem::exists("/usr/bin/pipewire-pulse"))
      << "/usr/bin/pipewire-pulse is missing: install the Debian package pipewire-pulse (scripts/deps.sh)";
  PulseServer pulse(dir.path());
  // Only the tap, or only the driving speaker, can drive the graph they share.
  makeSink(player, true, "node.driver=false");
  makeSink(probe, false, "node.driver=false audio.channels=3 audio.position=[FL FR FC]");
  makeSink(follower, true, "node.driver=false");
  makeSink(driver, true, "priority.driver=30000");
  ASSERT_TRUE(runUntil([&] { return listed(follower) && listed(driver) && pulse.up(); }, 20))
      << "the sinks or the pulse server did not come up";
  writeNoiseWav(dir / "noise.wav", 30.0);
  auto forceQuantum = [](int q) {
    return graphTool("pw-metadata -n settings 0 clock.force-quantum " + std::to_string(q == 512 ? 0 : q) +
                     " >/dev/null");
  };
  for (const std::string& speaker : {follower, driver}) {
    SCOPED_TRACE((speaker == driver ? "a speaker drives, quantum " : "the tap drives, quantum ") +
                 std::to_string(quantum) + (changeTo ? " then " + std::to_string(changeTo) : ""));
    store->toggleRole(speaker, 1, Role::L);
    for (int start = 1; start <= starts; ++start) {
      ASSERT_EQ(forceQuantum(quantum), 0);
      // The links of the player, the probe and the speaker as they come and go, for a miss.
      GraphTimeline timeline({player, probe, speaker, "pw-record"});
      Child playing({"pw-play", "--target", player, (dir / "noise.wav").string()});
      playArray();
      // The player is linked where the session manager links a player that follows the default.
      const std::string output = defaultSinkName();
      ASSERT_FALSE(output.empty()) << "no default output";
      const std::string toOutput = player + ":monitor_FL " + output + ":playback_FL";
      const std::string tag = std::to_string(quantum) + speaker + std::to_string(start);
      std::vector<std::unique_ptr<LatencyReader>> readers;
      for (const char* way : {"native", "pulse"}) {
        readers.push_back(std::make_unique<LatencyReader>(way, dir / (std::string(way) + tag + ".txt")));
      }
      // An ALSA player is only printed: its delay holds the period its plugin has in flight as
      // well (up to a quantum on top of the published figure).
      auto alsa = std::make_unique<LatencyReader>("alsa", dir / ("alsa" + tag + ".txt"));
      // The probe is linked once the graph runs with its driver: links made while the graph
      // changed drivers were seen taking the previous cycle's player output. What the array
      // writes into the speaker is taken where the speaker takes it: a driving speaker plays
      // its input a cycle later, a wait its own reported latency accounts for.
      const std::string feed = feederOf(speaker + ":playback_FL");
      ASSERT_FALSE(feed.empty()) << "the array feeds no speaker port";
      const std::vector<std::string> links = {toOutput, player + ":monitor_FL " + probe + ":playback_FL",
                                              "'" + feed + "' " + probe + ":playback_FR",
                                              std::string(kTap) + ":monitor_FL " + probe + ":playback_FC"};
      for (const auto& link : links) ASSERT_EQ(graphTool("pw-link " + link), 0) << link;
      const AudioDeviceId tap = *sys->deviceForUID(kTap);
      auto published = [&] { return sys->deviceInfo(tap)->outputLatencyFrames; };
      // The quantum the array's last cycle ran at.
      auto arrayQuantum = [&] {
        for (AudioDeviceId id : sys->deviceIDs()) {
          auto info = sys->deviceInfo(id);
          if (info && info->transport == AudioTransport::aggregate) return info->bufferFrames;
        }
        return 0u;
      };
      ASSERT_TRUE(runUntil([&] { return published() != 0; }, 5)) << "nothing published";
      if (changeTo) {
        // Once the array runs at the new quantum, the engine publishes what players meet now (a
        // new figure when the tap drives, the same when a speaker does); a native player reads
        // the figure within a second of its publishing, a pulse player within two: its figure
        // comes through the pulse server, a process of its own, which on two cores each shared
        // with a busy loop was seen handing it on 1.03 s after the publishing while the native
        // player, reading the ports themselves, had it after 0.01 s.
        const uint32_t before = published();
        ASSERT_EQ(forceQuantum(changeTo), 0);
        ASSERT_TRUE(runUntil([&] { return arrayQuantum() == uint32_t(changeTo); }, 10)) << "the graph kept its quantum";
        std::optional<std::chrono::steady_clock::time_point> changed;
        // When each player first read the new figure, for the failure message.
        std::map<std::string, std::chrono::steady_clock::time_point> readAt;
        // When the tap drives, the new figure comes a moment after the graph's new quantum: the
        // players are held to it only once it is seen (they all still read the old one before).
        const bool newFigure = speaker == follower;
        const bool follow = runUntil(
            [&] {
              const uint32_t now = published();
              if (now != before && !changed) changed = std::chrono::steady_clock::now();
              if (newFigure && !changed) return false;
              return std::all_of(readers.begin(), readers.end(), [&](const auto& reader) {
                const bool read = reader->last() && std::labs(*reader->last() - long(now)) <= 96;
                if (read && changed) readAt.emplace(reader->way(), std::chrono::steady_clock::now());
                return read;
              });
            },
            10);
        EXPECT_TRUE(!newFigure || changed) << "the published figure stayed " << before
                                           << " frames after the quantum change";
        EXPECT_TRUE(follow) << "the players do not read " << published() << " frames";
        if (changed) {
          std::string each;
          for (const auto& [way, at] : readAt) {
            each += " " + way + " " + std::to_string(std::chrono::duration<double>(at - *changed).count()) + " s;";
          }
          for (const auto& [way, at] : readAt) {
            const double took = std::chrono::duration<double>(at - *changed).count();
            EXPECT_LT(took, way == "pulse" ? 2.0 : 1.0)
                << "the " << way << " player read the new figure " << took << " s after its publishing (" << before
                << " then " << published() << " frames; each first read it after:" << each << ")";
          }
        }
      }
      for (const auto& reader : readers) {
        ASSERT_TRUE(runUntil([&] { return reader->last().has_value(); }, 10))
            << "the " << reader->way() << " player read nothing: " << reader->output();
      }
      runFor(0.5);
      // The ALSA player's reading is taken and it goes before the recording: its plugin's thread
      // runs without real-time priority, and while it is late the front waits for it. In two runs
      // with it the longest gap traced on the array's input was 9-11 cycles; in two without, 5-6.
      const long readAlsa = alsa->last().value_or(-1);
      alsa.reset();
      runFor(0.2);
      const auto recording = dir / ("probe" + tag + ".wav");
      bool recorded = false;
      // The array device and the port feeding the speaker as the recorder starts and ends: a
      // restart of the array mid-recording would leave the probe fed by a port that is gone.
      const auto arrayAtStart = sys->deviceForUID(std::string(RealAggregateManager::kUID));
      std::optional<AudioDeviceId> arrayAtEnd;
      std::string feedAfter;
      {
        timeline.mark("the recorder starts");
        std::vector<std::string> recording3 = sinkRecorder(probe, int(kProbeChannels), recording);
        recording3.insert(recording3.end() - 1, {"--channel-map", "FL,FR,FC"});
        Child recorder(recording3);
        recorded = runUntil([&] { return recordingsHold({recording}, int(kProbeChannels), 4.0); }, 60);
        timeline.mark("the recorder has " + std::to_string(recordedSeconds(recording, int(kProbeChannels))) + " s");
        feedAfter = feederOf(speaker + ":playback_FL");
        arrayAtEnd = sys->deviceForUID(std::string(RealAggregateManager::kUID));
        std::error_code error;
        const auto bytes = std::filesystem::file_size(recording, error);
        EXPECT_TRUE(recorded) << "the recorder did not record 4 s: " << (error || bytes < 44 ? 0 : (bytes - 44) / (4 * kProbeChannels))
                              << " frames in 60 s; the graph:\n"
                              << graphNow({probe, player, "pw-record", kTap});
        recorder.stop();
      }
      const uint32_t figure = published();
      std::vector<long> read;
      for (const auto& reader : readers) read.push_back(reader->last().value_or(-1));
      readers.clear();
      playing.stop();
      // Our links go before the sinks do (the session manager stumbles over links it did not
      // make vanishing with their sink).
      for (const auto& link : links) graphTool("pw-link -d " + link + " >/dev/null 2>&1");
      store->startStop();
      ASSERT_FALSE(store->live.get());
      EXPECT_TRUE(runUntil([&] { return published() == 0; }, 5)) << "the published latency stays after Stop";
      // No lag is measured on a recording that did not come: its checks would only say so again.
      if (!recorded) continue;
      const int measured = recordedLag(recording, [&] {
        return "the speaker was fed by '" + feed + "' as the probe was linked, by '" + feedAfter + "' as the recording ended; " +
               (arrayAtStart == arrayAtEnd ? "the same array device at both" : "another array device at its end") +
               "; the graph's links as they came and went:\n" + timeline.report();
      });
      std::printf("quantum %d%s, %s, start %d: player to speaker %d frames; published %u; read native %ld, "
                  "pulse %ld, alsa %ld\n",
                  changeTo ? changeTo : quantum, changeTo ? " (changed while playing)" : "",
                  speaker == driver ? "a speaker drives" : "the tap drives", start, measured, figure, read[0], read[1],
                  readAlsa);
      EXPECT_NEAR(double(measured), double(figure), 96.0) << "start " << start << ": published more than 2 ms apart";
      for (size_t r = 0; r < read.size(); ++r) {
        EXPECT_NEAR(double(measured), double(read[r]), 96.0)
            << "start " << start << ": the " << (r ? "pulse" : "native") << " player reads more than 2 ms apart";
      }
    }
    store->toggleRole(speaker, 1, Role::L);
  }
  forceQuantum(512);
}

}  // namespace ArrayPipeWireTest

namespace {

using namespace ArrayPipeWireTest;

TEST_F(ArrayPipeWire, PublishedLatencyAtQuantum512) { holdPublishedLatency(512); }
TEST_F(ArrayPipeWire, PublishedLatencyAtQuantum1024) { holdPublishedLatency(1024); }
TEST_F(ArrayPipeWire, PublishedLatencyAfterAQuantumChange) { holdPublishedLatency(512, 1024); }

// The quantum changed while the array plays with the tap driving: the published figure follows
// it (one quantum more), and the plan stays as it was, since no speaker's reported latency
// changed with it (these null sinks report none). The output players are given meanwhile is a
// sink of the program's own that no device list holds, gone at Stop.
TEST_F(ArrayPipeWire, AQuantumChangeIsPublishedWithoutRebuildingThePlan) {
  const std::string follower = "test-quantum-follower";
  made.push_back(follower);
  makeSink(follower, true, "node.driver=false");
  ASSERT_TRUE(runUntil([&] { return listed(follower) != nullptr; }, 5));
  store->toggleRole(follower, 1, Role::L);
  playArray();
  const AudioDeviceId tap = *sys->deviceForUID(kTap);
  ASSERT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames != 0; }, 5)) << "nothing published";
  const uint32_t before = sys->deviceInfo(tap)->outputLatencyFrames;
  const int rebuilds = realEngine->syncBookForTesting().rebuilds;
  ASSERT_EQ(graphTool("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null"), 0);
  EXPECT_TRUE(runUntil([&] { return sys->deviceInfo(tap)->outputLatencyFrames == before + 512; }, 10))
      << "published " << sys->deviceInfo(tap)->outputLatencyFrames << " frames, " << before << " before";
  EXPECT_EQ(realEngine->syncBookForTesting().rebuilds, rebuilds) << "the plan was made again";

  const std::string output = defaultSinkName();
  EXPECT_EQ(sys->defaultOutputDevice(), std::optional<AudioDeviceId>(tap)) << "the tap is not the default output";
  EXPECT_NE(output, kTap) << "players are linked to the tap itself";
  EXPECT_FALSE(sys->deviceForUID(output).has_value()) << output << " is listed as a device";
  EXPECT_EQ(listed(output), nullptr) << output << " is listed as a speaker";
  store->startStop();
  ASSERT_FALSE(store->live.get());
  auto inTheGraph = [&] { return commandOutput("pw-cli ls Node").find("\"" + output + "\"") != std::string::npos; };
  EXPECT_TRUE(runUntil([&] { return !inTheGraph(); }, 5))
      << output << " stays after Stop";
}

}  // namespace

namespace {

using namespace ArrayPipeWireTest;

// A property of a node as pw-cli lists it; empty when it has none.
std::string nodeProperty(const std::string& node, const std::string& key) {
  const std::string info = commandOutput("pw-cli info " + node + " 2>/dev/null");
  const std::string pattern = key + " = \"";
  const size_t at = info.find(pattern);
  if (at == std::string::npos) return "";
  const size_t from = at + pattern.size();
  return info.substr(from, info.find('"', from) - from);
}

// Output lists tell the two apart while the array plays: the front, the output to pick, shows
// the tap's name; the tap says it is the array's input. The program still finds the tap by its
// name. A player sent to the tap itself (a list's choice, a player that names it) is moved to the
// front, so it is told the array's latency as a player on the default output is.
TEST_F(ArrayPipeWire, TheFrontAndTheTapAreToldApartAndAPlayerOnTheTapIsToldTheLatency) {
  const std::string follower = "test-pick-follower";
  made.push_back(follower);
  makeSink(follower, true, "node.driver=false");
  ASSERT_TRUE(runUntil([&] { return listed(follower) != nullptr; }, 5));
  ASSERT_EQ(realDiscovery->tapName(), std::optional<std::string>("Quillary")) << "the tap is not found by its name";
  store->toggleRole(follower, 1, Role::L);
  playArray();
  EXPECT_EQ(nodeProperty(kFront, "node.description"), "Quillary");
  EXPECT_EQ(nodeProperty(kFront, "node.nick"), "Quillary");
  EXPECT_EQ(nodeProperty(kTap, "node.description"), TapNodeProperties::description("Quillary"));
  EXPECT_EQ(nodeProperty(kTap, "node.nick"), TapNodeProperties::description("Quillary"));
  EXPECT_NE(TapNodeProperties::description("Quillary"), "Quillary");

  const AudioDeviceId tap = *sys->deviceForUID(kTap);
  auto published = [&] { return long(sys->deviceInfo(tap)->outputLatencyFrames); };
  ASSERT_TRUE(runUntil([&] { return published() != 0; }, 5)) << "nothing published";
  LatencyReader onTap("native", dir / "on-tap.txt", kTap);
  EXPECT_TRUE(runUntil([&] { return onTap.last() && std::labs(*onTap.last() - published()) <= 96; }, 15))
      << "a player sent to the tap reads " << onTap.last().value_or(-1) << " frames, " << published()
      << " published: " << onTap.output();
}

}  // namespace
