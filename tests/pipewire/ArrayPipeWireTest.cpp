// The whole array on the private PipeWire test daemon: the store over the real engine and the
// discovery, as the program runs it. Sinks made here are null sinks that name no channel count
// (as a sound server's own null sinks do): their channels come with their ports. A sink that
// leaves and comes back while the array plays is heard again, and the others play on through
// its return with no gap; sinks added in a row are all listed; two outputs of one node name
// both play in the array; a mono player that will not be remixed does not hold up Start; while
// the daemon is down the array is not reported live, and PipeWire asked for is waited for.
#include <nlohmann/json.hpp>

#include "ArrayPipeWireFixture.hpp"
#include "platform/HostClock.hpp"

namespace {

using namespace ArrayPipeWireTest;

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
  Child recorder(sinkRecorder(uid, 2, dir / "back.wav"));
  const auto back = [&] { return listed(uid) && store->liveMemberUIDs->count(uid) && !store->starting.get(); };
  const auto madeAt = std::chrono::steady_clock::now();
  if (!runUntil(back, 2)) {
    // Said with what the store shows at 2 s and when, if at all, the sink was back.
    const std::string at2s = std::string(listed(uid) ? "listed" : "not listed") +
                             (store->liveMemberUIDs->count(uid) ? ", in the array" : ", not in the array") +
                             (store->starting.get() ? ", a start running" : "");
    const bool late = runUntil(back, 30);
    char when[64];
    std::snprintf(when, sizeof when, late ? "back after %.1f s" : "not back after %.0f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - madeAt).count());
    ADD_FAILURE() << "not listed and taken into the array within 2 s: at 2 s " << at2s << "; " << when;
  } else {
    std::printf("the sink was listed and back in the array %.2f s after it was made again\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - madeAt).count());
  }
  // What the sink plays once it is back in the array: a second of it, however long the recorder
  // took to come up on a loaded machine.
  EXPECT_TRUE(runUntil([&] { return recordingsHold({dir / "back.wav"}, 2, 1.0); }, 30)) << "the recorder did not record";
  recorder.stop();
  player.stop();
  EXPECT_TRUE(store->live.get());
  EXPECT_GT(peaks(dir / "back.wav", 2)[0], 0.02f) << "no signal reached the returned sink";
}

// A speaker that leaves and comes back while the array plays takes its place again without a
// restart: the array device is the one that played before, no restart is told, the returned
// speaker carries the sound, and the speaker that stayed played on: through the leaving and the
// return it lost no more than one quantum of what the tap carried, besides the cycles the graph
// ran without the array or woke it too late for (below). The tap and the speaker
// that stayed are recorded side by side by one probe, so a hole the graph makes in the array's input
// (a starved machine drops whole cycles of the player, the tap and every recorder: holes of up
// to 15,360 frames were recorded in the tap's monitor itself at a load of 31 on 8 cores) is told
// from one the array makes between its input and its outputs.
TEST_F(ArrayPipeWire, ASpeakerThatReturnsIsTakenBackWithoutARestart) {
  const std::string uid = "test-sink-return", probe = "test-probe-return";
  GraphTimeline timeline({uid, kSinkA, "pw-record"});
  made.insert(made.end(), {uid, probe});
  makeSink(uid);
  makeProbe(probe);
  ASSERT_TRUE(runUntil([&] { return listed(uid) && listed(kSinkA) && sys->deviceForUID(probe); }, 5));
  store->toggleRole(kSinkA, 1, Role::L);
  store->toggleRole(uid, 1, Role::R);
  playArray();
  // The same noise on both channels: never quiet for two samples running, so any run of
  // silence on a speaker is a gap in what the array sent it.
  writeStereoNoiseWav(dir / "noise.wav", 60.0, true);
  Child player({"pw-play", "--target", kTap, (dir / "noise.wav").string()});
  ASSERT_TRUE(runUntil([&] { return linkedWith(std::string(kFront) + ":playback_FL", "pw-play"); }, 10))
      << "the player is not on the tap's front";
  for (const auto& link : probeLinksOf(probe, kSinkA, kSinkA)) ASSERT_EQ(graphTool("pw-link " + link), 0) << link;
  const auto probeWav = dir / "probe.wav";
  Child recorder(sinkRecorder(probe, 4, probeWav, true));
  ASSERT_TRUE(runUntil([&] { return recordedSeconds(probeWav, 4) >= 1.0; }, 30))
      << "the recorder of the tap and the speaker that stays did not record";
  // Each step with how far the recording had come, for a failure message.
  auto mark = [&](const std::string& step) {
    timeline.mark(step + " (" + std::to_string(recordedSeconds(probeWav, 4)) + " s recorded)");
  };

  const auto arrayBefore = sys->deviceForUID(std::string(RealAggregateManager::kUID));
  ASSERT_TRUE(arrayBefore);
  // The measured span begins here, half a second before the leaving: the speaker's delay behind
  // the tap is found on sound recorded before anything moved. From here on the recording's
  // length is read against the host clock, which places each of the graph's skips in it.
  RecordingClock recordingClock(probeWav, 4);
  const uint64_t spanFromNs = HostClock::now();
  const uint64_t skippedBefore = realEngine->framesSkippedByGraph();
  const double leftAt = recordedSeconds(probeWav, 4) + 0.05;
  ASSERT_TRUE(runUntil([&] { return recordedSeconds(probeWav, 4) >= leftAt + 0.5; }, 30)) << "the probe stopped recording";
  mark("the speaker leaves");
  dropSink(uid);
  ASSERT_TRUE(runUntil([&] { return findDevice(*store, uid) && findDevice(*store, uid)->status == DeviceStatus::lost; },
                       5));
  mark("the speaker is lost");
  runFor(0.5);
  mark("the speaker comes back");
  makeSink(uid);
  ASSERT_TRUE(runUntil([&] { return listed(uid) && store->liveMemberUIDs->count(uid) && !store->starting.get(); }, 10))
      << "the returned speaker is not taken back into the array";
  mark("the speaker is back in the array");
  Child returned(sinkRecorder(uid, 2, dir / "returned.wav"));
  EXPECT_TRUE(runUntil([&] { return recordingsHold({dir / "returned.wav"}, 2, 1.0); }, 30))
      << "the recorder of the returned speaker did not record";
  returned.stop();
  recorder.stop();
  recordingClock.stop();
  const uint64_t skipped = realEngine->framesSkippedByGraph() - skippedBefore;
  const auto skips = realEngine->graphSkipsSince(spanFromNs);
  player.stop();

  EXPECT_EQ(sys->deviceForUID(std::string(RealAggregateManager::kUID)), arrayBefore)
      << "the array device was made again";
  EXPECT_GT(recordedSeconds(probeWav, 4), leftAt + 2.0) << "the speaker that stayed was not recorded through";
  const Silence lost = silenceNotFromTheTap(probeWav, leftAt);
  // What the speaker that stayed lost of what the tap carried, less what the graph cost it where
  // it cost it: a loaded machine's graph now and then runs a cycle without the array (its driver
  // moves on two quanta between two of the array's cycles while the tap and the probe run), or
  // wakes the array so late that the driver's next cycle begins before it is done (the speaker,
  // driving the graph, plays up to a quantum of silence). The array books each such skip with the
  // host time of the cycle that found it, a late cycle only when its own work was short; the
  // recording's length read against the host clock places the skip on the tap's frames, the
  // speaker's delay behind the tap on the speaker's. A skip is credit only to the silent run it
  // fell on: one in which the tap and the probe were left out too cost the speaker nothing heard,
  // and is no excuse for a run elsewhere. What is left is the array's own loss, under a quantum.
  // The take-back silencing the array for 100 ms loses 2,807 frames; the array's own work running
  // 15 ms every 150 cycles loses a quantum each time and is booked as its own.
  constexpr size_t kQuantum = 512;
  std::vector<SkipInRecording> placed;
  for (const auto& skip : skips) {
    const auto around = recordingClock.framesAround(skip.hostNs);
    if (!around) continue;  // outside the readings: credit to nothing
    // The skipped frames end where the graph stood when the array found them: the file's frames
    // then, plus its writing lag of up to two quanta.
    placed.push_back({around->first + lost.lag - std::min<size_t>(around->first + lost.lag, skip.frames),
                      around->second + lost.lag + 2 * kQuantum, size_t(skip.frames)});
  }
  const size_t ours = silenceNotCredited(lost.runs, placed, kQuantum);
  std::printf("the speaker that stayed: %zu frames lost that the tap carried in %zu runs (longest %zu, %.3f s into "
              "the recording), %llu the graph's in %zu skips (%zu placed in the recording), %zu the array's\n",
              lost.total, lost.runs.size(), lost.frames, lost.at, static_cast<unsigned long long>(skipped),
              skips.size(), placed.size(), ours);
  EXPECT_LT(ours, kQuantum) << "the speaker that stayed lost " << lost.total << " frames the tap carried (the longest "
                            << "run " << lost.frames << " frames, " << lost.at << " s into the recording), of which "
                            << "the graph's skips where they fell answer for " << lost.total - ours
                            << "; what the graph did:\n"
                            << timeline.report();
  // Whatever the graph reports: credit covers the odd cycle a loaded graph leaves the array out
  // of, two in a few seconds at most; a speaker that lost more than two quanta of what the tap
  // carried lost more than such cycles explain.
  EXPECT_LE(lost.total, 2 * kQuantum) << "the speaker that stayed lost " << lost.total << " frames the tap carried";
  EXPECT_GT(peaks(dir / "returned.wav", 2)[0], 0.02f) << "no signal reached the returned speaker";
  for (const auto& row : store->activityLog.get()) {
    EXPECT_EQ(row.text.find("Restarting the array"), std::string::npos) << row.text;
  }
  EXPECT_TRUE(store->live.get());
}

// Two outputs of one node name and one description (two identical devices, or a user's copy):
// each is listed under a uid of its own and a name that tells it from the other, the array
// starts with both, and both carry the player's sound.
TEST_F(ArrayPipeWire, TwoOutputsOfOneNodeNameBothPlayInTheArray) {
  const std::string twin = "test-sink-twin", second = twin + "#2";
  made.insert(made.end(), {twin, twin});  // one drop for each (pw-cli destroys one by name)
  makeSink(twin);
  ASSERT_TRUE(runUntil([&] { return listed(twin) != nullptr; }, 5));
  ASSERT_EQ(std::system(("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + twin +
                         " node.description=\"" + twin + "\" media.class=Audio/Sink object.linger=true }' >/dev/null")
                            .c_str()),
            0);
  ASSERT_TRUE(runUntil([&] { return listed(twin) && listed(second); }, 5)) << "the second output is not listed";
  EXPECT_NE(listed(twin)->name, listed(second)->name);
  EXPECT_NE(sys->deviceForUID(twin), sys->deviceForUID(second));

  // Each twin's recorder is aimed by its serial: the node name names both.
  std::vector<std::string> serials;
  for (const auto& object : nlohmann::json::parse(commandOutput("pw-dump"))) {
    const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
    if (props.value("node.name", "") == twin) serials.push_back(std::to_string(props.value("object.serial", 0)));
  }
  ASSERT_EQ(serials.size(), 2u);

  store->toggleRole(twin, 1, Role::L);
  store->toggleRole(second, 1, Role::R);
  playArray();
  EXPECT_TRUE(store->liveMemberUIDs->count(twin) && store->liveMemberUIDs->count(second));
  writeStereoNoiseWav(dir / "noise.wav", 20.0, true);
  Child player({"pw-play", "--target", kTap, (dir / "noise.wav").string()});
  Child first(sinkRecorder(serials[0], 2, dir / "first.wav", true));
  Child other(sinkRecorder(serials[1], 2, dir / "second.wav", true));
  EXPECT_TRUE(runUntil([&] { return recordingsHold({dir / "first.wav", dir / "second.wav"}, 2, 1.0); }, 30))
      << "the recorders did not record";
  first.stop();
  other.stop();
  player.stop();
  EXPECT_GT(peaks(dir / "first.wav", 2)[0], 0.02f) << "no signal on the first output";
  EXPECT_GT(peaks(dir / "second.wav", 2)[0], 0.02f) << "no signal on the second output";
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
  EXPECT_TRUE(runUntil([&] { return feeds(std::string(kFront) + ":playback_FL"); }, 10))
      << "the player did not follow the default to the tap's front";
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
  // A player sent to the tap while the array plays is moved to the tap's front, which feeds it.
  ASSERT_TRUE(runUntil([] { return linkedWith(std::string(kFront) + ":playback_FL", "pw-play"); }, 30))
      << "the player sent to the tap does not reach it through its front";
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
  EXPECT_TRUE(runUntil([&] { return store->arrayPlays(); }, 10))
      << "the array does not play; " << whatTheStoreSaid({kTap, kSinkA});
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("the array played %.2f s after the daemon was back\n", took);
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(findDevice(*store, SimAudioSystem::kSpeakerUID), nullptr) << "a simulated speaker is listed";
}

}  // namespace

// The returning-speaker test's crediting: a skip answers only for the silent run it fell on, a run
// is never credited below zero, and a quantum lost where no skip fell is left whole (the test
// fails on it) however much the graph skipped elsewhere.
TEST(ArrayPipeWireSilenceCredit, ASkipAnswersOnlyForTheRunItFellOn) {
  struct Case {
    const char* what;
    std::vector<SilentRun> runs;
    std::vector<SkipInRecording> skips;
    size_t left;
  };
  const Case cases[] = {
      {"a skip on its run", {{48'000, 512}}, {{47'900, 48'600, 512}}, 0},
      {"a quantum lost where no skip fell", {{96'000, 512}}, {{48'000, 48'512, 512}}, 512},
      {"a skip larger than its run gives nothing to another",
       {{48'000, 256}, {96'000, 512}},
       {{47'900, 48'400, 1024}},
       512},
      {"skips the tap and the probe missed too", {}, {{48'000, 48'512, 512}, {50'000, 50'512, 512}}, 0},
      {"one skip, credited once", {{48'000, 512}, {48'600, 512}}, {{48'000, 49'100, 512}}, 512},
      {"a long skip met in pieces", {{48'000, 512}, {48'600, 1'920}}, {{48'000, 50'600, 4'608}}, 0},
      {"a long skip met in pieces, and a quantum elsewhere",
       {{48'000, 512}, {48'600, 1'920}, {96'000, 512}},
       {{48'000, 50'600, 4'608}},
       512},
      {"a skip within the slack of its run", {{48'000, 512}}, {{48'512 + 400, 48'512 + 900, 512}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(silenceNotCredited(c.runs, c.skips, 512), c.left) << c.what;
}
