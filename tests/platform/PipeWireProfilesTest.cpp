// The PipeWire backend's choice of a Bluetooth card's high-quality profile (the rule a 48 kHz
// write on a speaker in its headset profile uses).
#include <gtest/gtest.h>

#include "platform/audio/PipeWireAudioSystem.hpp"

TEST(PipeWireProfiles, TheAvailableA2dpProfileOfHighestPriorityIsChosen) {
  using P = PipeWireAudioSystem::CardProfile;
  struct Case {
    const char* name;
    std::vector<P> profiles;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases{
      {"headset and a2dp", {{0, "off", 0, true}, {1, "a2dp-sink", 16, true}, {2, "headset-head-unit", 1, true}}, 1},
      {"highest a2dp priority",
       {{1, "a2dp-sink-sbc", 16, true}, {2, "a2dp-sink-aac", 18, true}, {3, "a2dp-sink", 17, true}}, 2},
      {"a tie keeps the first", {{4, "a2dp-sink", 5, true}, {5, "a2dp-sink-sbc", 5, true}}, 4},
      {"unavailable a2dp", {{1, "a2dp-sink", 16, false}, {2, "headset-head-unit", 1, true}}, std::nullopt},
      {"headset only", {{0, "off", 0, true}, {2, "headset-head-unit", 1, true}}, std::nullopt},
      {"no profiles", {}, std::nullopt},
      {"name must begin with it", {{1, "my-a2dp", 30, true}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeWireAudioSystem::highQualityProfile(c.profiles), c.want) << c.name;
}
