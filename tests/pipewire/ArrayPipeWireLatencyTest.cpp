// The latency published to the tap on the private PipeWire test daemon: what a player's sound
// takes to a speaker, at both quanta, with the tap or a speaker driving, and after a quantum
// change.
#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;

// The lag (second channel behind the first) of the strongest normalised cross-correlation of a
// two-channel recording, 0 … 8192 frames; -1 when the second does not carry the first. A graph
// starved of CPU drops or repeats cycles, and a stretch with such a glitch correlates worse than
// the graph plays: the recording is measured in stretches of a quarter of a second (six at most)
// and the lag of the cleanest is answered.
int recordedLag(const std::filesystem::path& recording) {
  std::string error;
  auto signal = SimSignal::fromWavFile(recording, false, &error);
  EXPECT_TRUE(signal && signal->samples) << error;
  if (!signal || !signal->samples) return -1;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 2;
  EXPECT_GT(frames, 48000u);
  if (frames < 48000u) return -1;
  constexpr size_t span = 12000;
  double bestScore = 0;
  int bestLag = -1;
  for (size_t from = 4096, stretch = 0; from + span + 8192 <= frames && stretch < 6; from += span, ++stretch) {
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
  }
  EXPECT_GT(bestScore, 0.3) << "the speaker does not carry the player's signal";
  return bestScore > 0.3 ? bestLag : -1;
}

}  // namespace

namespace ArrayPipeWireTest {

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

}  // namespace ArrayPipeWireTest

namespace {

using namespace ArrayPipeWireTest;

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

}  // namespace
