// The default-output guard on the test graph: a headset that connects while the array plays and
// takes the default twice, 0.3-0.6 s apart (as a desktop's switch-on-connect policy sets it, or a
// Bluetooth headset changing profile), never takes the players away unsaid, even where the choice
// comes before the headset is listed. Either they stay on
// the array, or the window's notice, the activity log and the phone all name the headset.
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

  for (const int gapMs : {300, 600}) {
    SCOPED_TRACE("a second choice " + std::to_string(gapMs) + " ms after the first");
    const std::string headset = "test-headset-" + std::to_string(gapMs);
    made.push_back(headset);
    // Chosen the moment it appears, as a desktop does: the choice may reach the program before
    // the device's description does.
    const size_t rowsBefore = store->activityLog.get().size();
    makeSink(headset, true, "priority.session=2000");
    ASSERT_NO_FATAL_FAILURE(setConfiguredDefault(headset));
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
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
    ASSERT_TRUE(runUntil(settled, 10)) << "after 10 s the default output is "
                                       << RealAudioEngine::systemDefaultOutputUID().value_or("none")
                                       << ", the front is fed by \"" << feederOf(std::string(kFront) + ":playback_FL")
                                       << "\" and nothing was said";
    std::printf("%d ms apart: %s\n", gapMs,
                away().empty() ? "the players stay on the array" : ("the phone says the sound plays on " + away()).c_str());
    if (!away().empty()) {
      EXPECT_EQ(away(), headset);
      bool said = false;
      const auto rows = store->activityLog.get();
      for (size_t i = rowsBefore; i < rows.size(); ++i) said = said || rows[i].text.find(headset) != std::string::npos;
      EXPECT_TRUE(said) << "the phone names " << headset << " but no notice did";
    } else {
      // Kept on the array: and it stays there past the guard's next look.
      runFor(2.0);
      EXPECT_EQ(RealAudioEngine::systemDefaultOutputUID(), std::optional<std::string>(kTap));
      EXPECT_TRUE(onTheArray()) << "the front is fed by \"" << feederOf(std::string(kFront) + ":playback_FL") << "\"";
    }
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
