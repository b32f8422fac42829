// The default-output guard on the test graph: a headset that connects while the array plays and
// takes the default twice, 0.3-1.0 s apart (as a desktop's switch-on-connect policy sets it, or a
// Bluetooth headset changing profile), never takes the players away unsaid, whether the choice
// comes before the headset is listed or half a second after it appeared (the household soak's
// sequence: the same sink and the same two writes of the configured default). Either they stay
// on the array, or the window's notice, the activity log and the phone all name the headset;
// what the program said is printed.
#include <nlohmann/json.hpp>

#include "ArrayPipeWireFixture.hpp"

namespace {

using namespace ArrayPipeWireTest;
using namespace PipeWireTools;

void setConfiguredDefault(const std::string& name) {
  ASSERT_EQ(graphTool("pw-metadata -n default 0 default.configured.audio.sink '{ \"name\": \"" + name +
                      "\" }' Spa:String:JSON >/dev/null"),
            0);
}

TEST_F(ArrayPipeWire, ADefaultTakenTwiceLeavesThePlayersOnTheArrayOrSaysWhere) {
  ASSERT_TRUE(runUntil([&] { return listed(kSinkA) != nullptr; }, 5));
  store->toggleRole(kSinkA, 1, Role::L);
  store->toggleRole(kSinkA, 2, Role::R);
  playArray();
  writeStereoNoiseWav(dir / "stereo.wav", 60.0);
  Child first({"pw-play", (dir / "stereo.wav").string()});
  Child second({"pw-play", (dir / "stereo.wav").string()});
  const auto onTheArray = [&] { return feederOf(std::string(kFront) + ":playback_FL").find("pw-play") != std::string::npos; };
  ASSERT_TRUE(runUntil(onTheArray, 10)) << "the players do not start on the array";

  // When the desktop first chooses the headset after it appears, and again after that. Chosen
  // the moment it appears, the choice may reach the program before the device's description
  // does; half a second after it appeared is the household soak's own sequence.
  struct Choice {
    int firstMs, gapMs;
  };
  // The second choice inside the guard's one-second gap and at its end.
  for (const Choice choice : {Choice{0, 300}, Choice{0, 600}, Choice{500, 300}, Choice{500, 450}, Choice{500, 600},
                              Choice{500, 720}, Choice{500, 850}, Choice{500, 1000}}) {
    const std::string headset =
        "test-headset-" + std::to_string(choice.firstMs) + "-" + std::to_string(choice.gapMs);
    SCOPED_TRACE(headset + ": chosen " + std::to_string(choice.firstMs) + " ms after it appears and again " +
                 std::to_string(choice.gapMs) + " ms later");
    made.push_back(headset);
    GraphTimeline timeline({headset});
    // The activity log lists the newest row first: what was said since is every row before the
    // newest one now.
    const auto newest = store->activityLog.get();
    const std::string newestBefore = newest.empty() ? std::string() : newest.front().id;
    const auto saidSince = [&] {
      std::vector<std::string> texts;
      for (const auto& row : store->activityLog.get()) {
        if (row.id == newestBefore) break;
        texts.push_back(row.text);
      }
      return texts;
    };
    makeSink(headset, true, "priority.session=2000");
    // The program's main loop runs between the writes, as it does in the program: the guard's
    // put-back of the first choice comes before the second, which is then a change of its own.
    runFor(choice.firstMs / 1000.0);
    ASSERT_NO_FATAL_FAILURE(setConfiguredDefault(headset));
    runFor(choice.gapMs / 1000.0);
    ASSERT_NO_FATAL_FAILURE(setConfiguredDefault(headset));

    // Where the players end up once the guard has looked again after its gap, and what was said.
    const auto away = [&] {
      const auto named = store->tapStateObject()["system_output_away"];
      return named.is_string() ? named.get<std::string>() : std::string();
    };
    const auto settled = [&] {
      const auto output = RealAudioEngine::systemDefaultOutputUID();
      return (output == std::optional<std::string>(kTap) && onTheArray()) || !away().empty();
    };
    // The guard looks again once the second of quiet after its put-back has passed; before that
    // the players on the array say nothing of where they end up.
    runFor(1.5);
    ASSERT_TRUE(runUntil(settled, 10)) << "after 10 s the default output is "
                                       << RealAudioEngine::systemDefaultOutputUID().value_or("none")
                                       << ", the front is fed by \"" << feederOf(std::string(kFront) + ":playback_FL")
                                       << "\" and nothing was said; what the graph did:\n"
                                       << timeline.report();
    std::printf("%s: %s\n", headset.c_str(),
                away().empty() ? "the players stay on the array" : ("the phone says the sound plays on " + away()).c_str());
    if (!away().empty()) {
      EXPECT_EQ(away(), headset);
      std::string said;
      for (const auto& text : saidSince()) {
        if (text.find(headset) != std::string::npos) said = text;
      }
      EXPECT_FALSE(said.empty()) << "the phone names " << headset << " but no notice did; what the graph did:\n"
                                 << timeline.report();
    } else {
      // Kept on the array: and it stays there past the guard's next look.
      runFor(2.0);
      EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap));
      EXPECT_TRUE(onTheArray()) << "the front is fed by \"" << feederOf(std::string(kFront) + ":playback_FL") << "\"";
    }
    // What the program said, for the run's output.
    for (const auto& text : saidSince()) std::printf("  said: %s\n", text.c_str());
    // The user chooses the array again before the next headset.
    ASSERT_EQ(sys->setDefaultOutputDevice(*sys->deviceForUID(kTap)), AudioError::ok);
    dropSink(headset);
    ASSERT_TRUE(runUntil([&] { return away().empty() && RealAudioEngine::systemDefaultOutputUID() ==
                                                            std::optional<std::string>(kTap); },
                         10));
  }
  second.stop();
  first.stop();
}

}  // namespace
