// Outages of the private PipeWire test daemon under the household monitor: the array restarts
// without sending players to the user's device, and hands the output back to that device when
// the speakers stay away; an array asked to resume plays once the daemon answers.
#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;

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
    // main loop that is gone. Nothing of the program holds it any more.
    const std::weak_ptr<AudioSystem> held = sys;
    sys.reset();
    EXPECT_TRUE(held.expired()) << "the audio system outlives the test: a graph restart would reach a gone loop";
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
    ASSERT_EQ(graphTool("pw-cli create-node adapter '{ " + card + " }' >/dev/null"), 0);
    makeSpeakers();
    // The card is listed before its ports are: setting it as the default needs its channels.
    const auto cardPlays = [&] {
      const auto id = sys->deviceForUID(kCard);
      const auto info = id ? sys->deviceInfo(*id) : std::nullopt;
      return info && info->outputChannels > 0;
    };
    ASSERT_TRUE(runUntil([&] { return listed(left) && listed(right) && cardPlays(); }, 5));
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
    for (const auto& link : probeLinksOf(probe, left, right)) ASSERT_EQ(graphTool("pw-link " + link), 0);
  }
  // The daemon goes and comes back; returns once the monitor holds a restart.
  void outage() {
    // As after any while of playing, the session manager has stored the tap (through its front)
    // as the output it makes the default again when the daemon comes back (it stores a change
    // after a second).
    ASSERT_TRUE(runUntil(
        [] {
          std::ifstream stored(QUILLARY_PW_TEST_DIR "/state/wireplumber/default-nodes");
          const std::string text{std::istreambuf_iterator<char>(stored), {}};
          return text.find(std::string("default.configured.audio.sink=") + kFront) != std::string::npos;
        },
        10))
        << "the session manager did not store the tap as the default output";
    ASSERT_EQ(daemon("outage"), 0);
    ASSERT_TRUE(runUntil([&] { return wiring.monitor->pending() && !store->audioSystemGone.get(); }, 30))
        << "the monitor holds no restart after the outage";
  }

  // What the store said (a restart the monitor holds among it), and the graph around the tap and
  // its front, the card and the speakers.
  std::string whatTheStoreSaid() {
    return (wiring.monitor->pending() ? "the monitor holds a restart; " : "") +
           ArrayPipeWire::whatTheStoreSaid({kTap, kCard, "QuillaryStereoStep", left, right, "pw-play"});
  }

  HouseholdWiring wiring;
};

// After an outage, with the user's mono card back before the speakers, a stereo player that
// follows the system output plays nothing on the card, and its left and right reach different
// speakers once the array plays again. Were the output handed to the card for the restart, the
// player would play there unprocessed (and, on the installed tap with its centre channel, come
// back to the tap as one mono channel).
TEST_F(ArrayPipeWireOnAClock, AnOutageRestartKeepsStereo) {
  GraphTimeline timeline({"pw-play", kCard, kFront, "QuillaryStereoStep"});
  ASSERT_NO_FATAL_FAILURE(playWithACard());
  timeline.mark("the array plays; the outage begins");
  ASSERT_NO_FATAL_FAILURE(outage());
  timeline.mark("the monitor holds a restart");
  writeStereoNoiseWav(dir / "stereo.wav", 60.0);
  const auto onCard = dir / "card.wav";
  const double recorderAt = timeline.seconds();
  // The card may still be the default output here, while the tap's front is being made again:
  // the recorder is pinned to it, or it would follow the default to the front and record the
  // player there.
  Child cardRecorder(sinkRecorder(kCard, 1, onCard, true));
  const std::string cardMonitor = std::string(kCard) + ":monitor_MONO";
  ASSERT_TRUE(runUntil([&] { return linkedWith(cardMonitor, "pw-record"); }, 10))
      << "the card's recorder is not linked";
  // The test's tap comes after the card (the script adds it once the daemon answers, where an
  // installed tap comes with the daemon): the player starts once the session manager has made
  // the remembered output, the tap, the default again.
  EXPECT_TRUE(runUntil([&] { return systemOutput() == std::optional<std::string>(kTap); }, 10))
      << "the restart handed the system output to " << systemOutput().value_or("none");
  timeline.mark("the tap is the default output; the player starts");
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

  timeline.mark("the card recorded 1.5 s of the player; the speakers come back");
  makeSpeakers();
  ASSERT_TRUE(runUntil([&] { return store->arrayPlays() && !wiring.monitor->pending(); }, 30))
      << "the array does not play again; " << whatTheStoreSaid();
  timeline.mark("the array plays again");
  EXPECT_EQ(systemOutput(), std::optional<std::string>(kTap));
  ASSERT_NO_FATAL_FAILURE(linkProbe());
  const CrossTalk talk = measureCrossTalk(probe, "after the outage");
  EXPECT_GT(talk.quieterRms, 0.01) << "a speaker is silent";
  EXPECT_LT(talk.otherChannel, 0.1) << "a speaker carries the other channel";
  EXPECT_TRUE(linkedWith(cardMonitor, "pw-record")) << "the card's recorder was moved off the card";
  cardRecorder.stop();
  EXPECT_LT(peaks(onCard, 1)[0], 0.001f)
      << "unprocessed sound reached the user's card, first "
      << firstLoudAt(onCard, 1, 0.001f) << " s into its recording (begun at " << recorderAt
      << " s); what the graph did:\n"
      << timeline.report();
}

// Five restarts of the daemon in a row while the array plays over the user's mono card: none is
// taken for the user switching the output (no "System output changed" notice: the session
// manager's default after a restart is not a choice of the user's), and each time a stereo
// player started as soon as the daemon answers (on the card while the tap's front is not back,
// or on the front) reaches the speakers in stereo, not on one channel.
TEST_F(ArrayPipeWireOnAClock, FiveDaemonRestartsRaiseNoSwitchNoticeAndKeepStereo) {
  ASSERT_NO_FATAL_FAILURE(playWithACard());
  writeStereoNoiseWav(dir / "stereo.wav", 120.0);
  for (int round = 1; round <= 5; ++round) {
    const std::string when = "after restart " + std::to_string(round);
    SCOPED_TRACE(when);
    ASSERT_NO_FATAL_FAILURE(outage());
    Child player({"pw-play", (dir / "stereo.wav").string()});
    makeSpeakers();
    ASSERT_TRUE(runUntil([&] { return store->arrayPlays() && !wiring.monitor->pending(); }, 30))
        << "the array does not play again; " << whatTheStoreSaid();
    EXPECT_EQ(systemOutput(), std::optional<std::string>(kTap));
    ASSERT_TRUE(runUntil([&] { return linkedWith(std::string(kFront) + ":playback_FR", "pw-play"); }, 10))
        << "the player is not on the tap's front in stereo";
    ASSERT_NO_FATAL_FAILURE(linkProbe());
    const CrossTalk talk = measureCrossTalk(probe, when);
    EXPECT_GT(talk.quieterRms, 0.01) << "a speaker is silent";
    EXPECT_LT(talk.otherChannel, 0.1) << "a speaker carries the other channel";
    player.stop();
  }
  for (const auto& row : store->activityLog.get()) {
    EXPECT_EQ(row.text.find("System output changed"), std::string::npos) << row.text;
  }
}

// After an outage whose speakers stay away past the monitor's wait (they come back after 30 s
// on the loop's clock), the system output is the user's card once the monitor gives up: the
// player is heard there, and the notice says to press Start. Start then plays on the speakers.
TEST_F(ArrayPipeWireOnAClock, SpeakersBackAfter30sFindTheOutputOnTheUsersDevice) {
  ASSERT_NO_FATAL_FAILURE(playWithACard());
  ASSERT_NO_FATAL_FAILURE(outage());
  writeStereoNoiseWav(dir / "stereo.wav", 60.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  // While it waits, the pill and the phone say the array starts again by itself, and for whom.
  EXPECT_EQ(store->statusLabel().rfind("Restarting \u00B7 waiting for ", 0), 0u) << store->statusLabel();
  EXPECT_EQ(store->remoteSnapshot(false)["startHelp"].get<std::string>().rfind(
                "The array starts again by itself once " + left + " and " + right + " are back (", 0),
            0u)
      << store->remoteSnapshot(false)["startHelp"];
  const double away = host.now();
  skip(HouseholdMonitor::kWaitLimitSeconds + 1);
  ASSERT_TRUE(runUntil([&] { return !wiring.monitor->pending(); }, 10)) << "the monitor does not give up";
  EXPECT_TRUE(runUntil([&] { return systemOutput() == std::optional<std::string>(kCard); }, 5))
      << "the system output stays on a stopped array: " << systemOutput().value_or("none");
  EXPECT_EQ(store->lastNotice.get(),
            "The computer\u2019s audio system restarted and the array could not start again: every routed speaker is "
            "still away. Press Start when it is ready.");
  // Once the notice is gone, the pill still says where the sound went.
  EXPECT_EQ(store->statusLabel(), "Idle \u00B7 the sound is back on Test Card");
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


// A test that ends while the array's start still waits on the graph (here on the session
// manager, held stopped until five seconds after the start) leaves nothing of the program
// running past its teardown: the start's completion and the listeners of the engine it holds
// would otherwise post to a main loop that is gone, and the process crash after the test.
TEST_F(ArrayPipeWireOnAClock, ATestThatEndsWhileAStartWaitsLeavesNothingRunning) {
  makeSpeakers();
  ASSERT_TRUE(runUntil([&] { return listed(left) && listed(right); }, 10));
  store->toggleRole(left, 1, Role::L);
  store->toggleRole(right, 1, Role::R);
  // The test graph's session manager, by the daemon's process group. While it is stopped the
  // graph's tools (pw-cli) wait for it too: the test uses none until it goes on.
  const auto manager = [](const char* signal) {
    return std::string("pkill -") + signal + " -g \"$(cat " QUILLARY_PW_TEST_DIR "/pgid)\" wireplumber";
  };
  ASSERT_EQ(std::system(manager("STOP").c_str()), 0);
  ASSERT_EQ(std::system(("(sleep 5; " + manager("CONT") + ") >/dev/null 2>&1 &").c_str()), 0);
  store->startStop();
  EXPECT_TRUE(store->starting.get());
}
}  // namespace
