// A household's own computer on the private PipeWire test daemon, with a program holding the
// tap as the default output through its front as the array's start does (pipewire_tap_holder):
// a node program started on that graph plays to the user's card, never into the array's input,
// and says so; with no card to stand for it refuses with one line; and players aimed at the tap
// one after another (the daemon giving each the id the last one freed) all reach the front.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"
#include "support/PipeWireTools.hpp"
#include "support/TempDir.hpp"

namespace {

using namespace PipeWireTools;

constexpr char kTap[] = "QuillaryTap_UID";
constexpr char kFront[] = "QuillaryFront.QuillaryTap_UID";
constexpr char kCard[] = "test-household-card";
// -60 dBFS: what the tap's monitor may carry while nothing plays into the array.
constexpr float kQuiet = 0.001f;

std::vector<std::string> nodeArgs(const std::string& device) {
  std::vector<std::string> args = {"--port",     "0",  "--bind",   "127.0.0.1", "--no-ifs", "--no-mirror",
                                   "--channels", "2",  "--output", "device",    "--playout-ms", "100"};
  if (!device.empty()) {
    args.push_back("--device");
    args.push_back(device);
  }
  return args;
}

class NodeBesideTheArray : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PIPEWIRE_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("XDG_RUNTIME_DIR", QUILLARY_PW_TEST_DIR "/runtime", 1);
    setenv("QUILLARY_AUDIO", "pipewire", 1);
    ASSERT_TRUE(makeUsersCard(kCard, "Household Card"));
    std::string error;
    sys = PipeWireAudioSystem::connect(&error);
    ASSERT_TRUE(sys) << error;
    ASSERT_TRUE(pollUntil([&] { return sys->deviceForUID(kCard).has_value(); }, 5));
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kCard)), AudioError::ok);
  }

  void TearDown() override {
    holder.reset();
    sys.reset();
    graphTool("pw-metadata -n default -d 0 default.configured.audio.sink >/dev/null 2>&1");
    graphTool(std::string("pw-cli destroy ") + kCard + " >/dev/null 2>&1");
  }

  // The array's program: the tap becomes the default output, through its front.
  void holdTheTap() {
    const auto ready = dir / "ready";
    holder = std::make_unique<Child>(std::vector<std::string>{QUILLARY_TAP_HOLDER, kTap, ready.string()});
    ASSERT_TRUE(pollUntil([&] { return std::filesystem::exists(ready); }, 10)) << "the tap did not become the default";
    ASSERT_TRUE(pollUntil([&] { return sys->defaultOutputName() == std::optional<std::string>(kFront); }, 10));
  }

  TempDir dir;
  std::shared_ptr<PipeWireAudioSystem> sys;
  std::unique_ptr<Child> holder;
};

}  // namespace

// The default output (the front) and the tap asked for by name both stand for the user's card
// while the array plays: the node plays there, says so, and the array's input stays quiet while
// the node plays its ramp.
TEST_F(NodeBesideTheArray, PlaysToTheUsersCardAndNeverIntoTheArray) {
  holdTheTap();
  for (const std::string device : {std::string(), std::string(kTap)}) {
    SCOPED_TRACE(device.empty() ? "the default output" : "--device " + device);
    NodeProcess node(nodeArgs(device));
    ASSERT_TRUE(node.started()) << "the node did not start beside the array";
    EXPECT_EQ(node.startValue("device"), std::optional<std::string>(kCard)) << node.startLine();
    EXPECT_EQ(node.startValue("instead_of_array_input"), std::optional<std::string>(kTap)) << node.startLine();

    const std::string run = device.empty() ? "default" : "asked";
    const auto onTap = dir / ("tap-" + run + ".wav");
    const auto onCard = dir / ("card-" + run + ".wav");
    Child tapRecorder(sinkRecorder(kTap, 2, onTap, true));
    Child cardRecorder(sinkRecorder(kCard, 2, onCard, true));
    SenderFeed feeder({{*node.audioAddress(), std::nullopt}});
    std::string feedError;
    ASSERT_TRUE(feeder.start(&feedError)) << feedError;
    EXPECT_TRUE(pollUntil([&] { return recordingsHold({onTap, onCard}, 2, 3.0); }, 30)) << "the recorders did not record";
    feeder.stop();
    tapRecorder.stop();
    cardRecorder.stop();
    EXPECT_GT(peaks(onCard, 2)[0], 0.02f) << "the node is not heard on the user's card";
    for (float peak : peaks(onTap, 2)) EXPECT_LT(peak, kQuiet) << "the node plays into the array's input";
    EXPECT_EQ(node.stop(), 0);
  }
}

// With nothing the array stands for (the tap asked for while no array plays, so no front says
// whose output it took), the node refuses with one line that says why and what to pass.
TEST_F(NodeBesideTheArray, RefusesTheArrayInputWhenItStandsForNothing) {
  const auto errors = dir / "node.err";
  NodeProcess node(nodeArgs(kTap), errors.string());
  EXPECT_FALSE(node.started()) << node.startLine();
  const auto status = node.waitExit(10000);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  const std::string text = wholeFile(errors);
  EXPECT_NE(text.find("input of a speaker array on this computer"), std::string::npos) << text;
  EXPECT_NE(text.find("--device UID"), std::string::npos) << text;
}

// Six players one after another, each aimed at the tap itself: one ends before the next starts,
// so the daemon hands each the id the last one freed. Every one is moved to the front (whose
// ports tell it the array's latency), not only the first one its id was seen with.
TEST_F(NodeBesideTheArray, EveryPlayerAimedAtTheTapReachesTheFront) {
  holdTheTap();
  writeToneWav(dir / "tone.wav", 30.0);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE("player " + std::to_string(i + 1));
    Child player({"pw-play", "--target", kTap, (dir / "tone.wav").string()});
    EXPECT_TRUE(pollUntil([] { return linkedWith(std::string(kFront) + ":playback_FL", "pw-play"); }, 10))
        << "the player stayed on the tap";
    EXPECT_FALSE(linkedWith(std::string(kTap) + ":playback_FL", "pw-play"));
    player.stop();
    ASSERT_TRUE(pollUntil([] { return commandOutput("pw-cli ls Node 2>/dev/null").find("pw-play") == std::string::npos; }, 10));
  }
}

// The id of the one node whose properties name the program; none when there is not one.
std::optional<std::string> nodeIdOf(const std::string& program) {
  const std::string listing = commandOutput("pw-cli ls Node 2>/dev/null");
  std::optional<std::string> found;
  size_t at = 0;
  while ((at = listing.find("\tid ", at)) != std::string::npos) {
    const size_t end = listing.find(',', at);
    const size_t next = listing.find("\tid ", at + 1);
    if (listing.substr(at, next - at).find(program) != std::string::npos) {
      if (found) return std::nullopt;
      found = listing.substr(at + 4, end - at - 4);
    }
    at += 1;
  }
  return found;
}

// A player on the tap is moved to the front, then killed; the daemon hands its id at once to the
// next player, aimed at the user's card: that one plays on the card and never reaches the front
// by the departed player's move.
TEST_F(NodeBesideTheArray, APlayerGivenADepartedPlayersIdStaysOnItsCard) {
  holdTheTap();
  writeToneWav(dir / "tone.wav", 30.0);
  const std::string front = std::string(kFront) + ":playback_FL";
  int handedOn = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    Child moved({"pw-play", "--target", kTap, (dir / "tone.wav").string()});
    ASSERT_TRUE(pollUntil([&] { return linkedWith(front, "pw-play"); }, 10)) << "the player stayed on the tap";
    const auto id = nodeIdOf("pw-play");
    kill(moved.pid, SIGKILL);
    moved.wait();
    Child aimed({"pw-play", "--target", kCard, (dir / "tone.wav").string()});
    ASSERT_TRUE(pollUntil([&] { return linkedWith(std::string(kCard) + ":playback_FL", "pw-play"); }, 10))
        << "the player aimed at the card did not reach it";
    if (id && nodeIdOf("pw-play") == id) handedOn += 1;
    EXPECT_FALSE(pollUntil([&] { return linkedWith(front, "pw-play"); }, 2)) << "the player was pulled onto the array";
    EXPECT_TRUE(linkedWith(std::string(kCard) + ":playback_FL", "pw-play"));
    aimed.stop();
    ASSERT_TRUE(pollUntil([] { return commandOutput("pw-cli ls Node 2>/dev/null").find("pw-play") == std::string::npos; }, 10));
  }
  // The daemon reuses the last id it freed: most rounds hand the departed player's id on.
  EXPECT_GT(handedOn, 0) << "no round handed the id on: the test did not test";
}

// Someone links a node program's output back into the array's input by hand: the array's program
// finds the path and says what it is (the engine turns it into its notice), and forgets it once
// the link goes.
TEST_F(NodeBesideTheArray, AFeedbackPathLinkedByHandIsFound) {
  const auto tap = sys->deviceForUID(kTap);
  ASSERT_TRUE(tap);
  // This process plays the array's part: the tap is the default, through its front.
  ASSERT_EQ(sys->setDefaultOutputDevice(*tap), AudioError::ok);
  std::atomic<int> told{0};
  AudioListenerID listener = 0;
  ASSERT_EQ(sys->addListener(*tap, AudioProperty::feedback, [](std::function<void()> job) { job(); },
                             [&] { told += 1; }, &listener),
            AudioError::ok);
  NodeProcess node(nodeArgs(kCard));
  ASSERT_TRUE(node.started());
  EXPECT_TRUE(sys->arrayFeedback(*tap).empty());
  std::string out;
  ASSERT_TRUE(pollUntil([&] {
    const std::string ports = commandOutput("pw-link -o 2>/dev/null");
    const size_t at = ports.find("quillary.playback:");
    if (at == std::string::npos) return false;
    out = ports.substr(at, ports.find('\n', at) - at);
    return true;
  }, 10)) << "the node's output port is not listed";
  ASSERT_EQ(graphTool("pw-link '" + out + "' " + kTap + ":playback_FL >/dev/null 2>&1"), 0);
  EXPECT_TRUE(pollUntil([&] { return told.load() > 0; }, 10)) << "no feedback event";
  const auto paths = sys->arrayFeedback(*tap);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0], "a node program on this computer");
  ASSERT_EQ(graphTool("pw-link -d '" + out + "' " + kTap + ":playback_FL >/dev/null 2>&1"), 0);
  EXPECT_TRUE(pollUntil([&] { return sys->arrayFeedback(*tap).empty(); }, 10)) << "the path is still reported";
  sys->removeListener(listener);
  EXPECT_EQ(node.stop(), 0);
  ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kCard)), AudioError::ok);
}
