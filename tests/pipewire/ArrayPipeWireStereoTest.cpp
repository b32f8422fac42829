// Stereo players on the private PipeWire test daemon: a stereo player stays stereo across
// restarts with a mono previous output, and gets its stereo back on the installed tap when the
// user's Stop and Start take it to a mono device and back.
#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;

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
  for (const auto& link : probeLinks) ASSERT_EQ(graphTool("pw-link " + link), 0);
  auto measure = [&](const char* when) { return measureCrossTalk(probe, when); };
  auto restarted = [&](const char* what) {
    EXPECT_TRUE(runUntil([&] { return store->live.get() && !store->starting.get(); }, 30))
        << what << ": the array did not play again";
    runFor(1.0);
    EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap)) << what;
  };

  auto playsOnTheTap = [] {
    return linkedWith(std::string(kFront) + ":playback_FL", "pw-play") &&
           linkedWith(std::string(kFront) + ":playback_FR", "pw-play");
  };
  // The control, while the left and right speakers are the whole array (a centre speaker would
  // take all of a mono signal).
  writeStereoNoiseWav(dir / "mono.wav", 60.0, true);
  {
    Child monoPlayer({"pw-play", (dir / "mono.wav").string()});
    ASSERT_TRUE(runUntil(playsOnTheTap, 30)) << "the mono player was not linked to the tap";
    runFor(0.5);
    const CrossTalk control = measure("a mono player");
    EXPECT_GT(control.otherChannel, 0.5) << "the measure does not see a mono player as mono";
  }
  // The mono player's links are gone before the stereo player comes.
  ASSERT_TRUE(runUntil([&] { return !playsOnTheTap(); }, 30));
  writeStereoNoiseWav(dir / "stereo.wav", 120.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  ASSERT_TRUE(runUntil(playsOnTheTap, 30)) << "the stereo player was not linked to the tap";
  runFor(0.5);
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
                kSystemObjectId, AudioProperty::defaultOutput, [&](std::function<void()> f) { host.post(std::move(f)); },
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
  for (const auto& link : probeLinks) graphTool("pw-link -d " + link + " >/dev/null 2>&1");
  // A real stop hands the output back.
  store->startStop();
  EXPECT_FALSE(store->live.get());
  EXPECT_TRUE(
      runUntil([&] { return RealAudioEngine::systemDefaultOutputUID() == std::optional<std::string>(mono); }, 5));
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
    ASSERT_EQ(graphTool("pw-cli create-node adapter '{" + props + " }' >/dev/null"), 0);
    ASSERT_TRUE(pollUntil(
        [] { return commandOutput("pw-link -i").find(std::string(kTap) + ":playback_TRL") != std::string::npos; }, 30))
        << "the installed tap's ports were not listed";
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
  for (const auto& link : probeLinks) ASSERT_EQ(graphTool("pw-link " + link), 0);
  writeStereoNoiseWav(dir / "stereo.wav", 120.0);
  Child player({"pw-play", (dir / "stereo.wav").string()});
  auto feeds = [&](const std::string& input) { return feederOf(input).rfind("pw-play:", 0) == 0; };
  const std::string tapLeft = std::string(kFront) + ":playback_FL", tapCentre = std::string(kFront) + ":playback_FC",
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

  for (const auto& link : probeLinks) graphTool("pw-link -d " + link + " >/dev/null 2>&1");
  store->startStop();
  ASSERT_FALSE(store->live.get());
  EXPECT_TRUE(runUntil([&] { return feeds(monoIn); }, 10)) << "the player stays pinned to the tap after Stop";
}

}  // namespace
