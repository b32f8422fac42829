// Switching the system output to the tap and back, with the previous output remembered in
// memory and in "prevOutputUID".
#include <gtest/gtest.h>

#include "model/OutputSwitcher.hpp"
#include "platform/Settings.hpp"
#include "model/ManualSim.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

std::string defaultUID(AudioSystem& sys) { return *sys.deviceUID(*sys.defaultOutputDevice()); }

}  // namespace

TEST(output_switch, SwitchRemembersThePreviousOutputAndRestoreBringsItBack) {
  auto sim = makeSim();
  auto settings = Settings::inMemory();
  RealOutputSwitcher switcher(sim, settings.get());
  sim->setDefaultOutputDevice(*sim->deviceForUID(SimAudioSystem::kUSBUID));

  EXPECT_EQ(switcher.switchToTap(SimAudioSystem::kTapUID), std::nullopt);
  EXPECT_EQ(defaultUID(*sim), SimAudioSystem::kTapUID);
  EXPECT_EQ(settings->stringValue("prevOutputUID"), std::optional<std::string>(SimAudioSystem::kUSBUID));
  // Switching again while the tap already is the default keeps the remembered output.
  EXPECT_EQ(switcher.switchToTap(SimAudioSystem::kTapUID), std::nullopt);
  EXPECT_EQ(settings->stringValue("prevOutputUID"), std::optional<std::string>(SimAudioSystem::kUSBUID));

  switcher.restore();
  EXPECT_EQ(defaultUID(*sim), SimAudioSystem::kUSBUID);
}

TEST(output_switch, RestoreFromTheStoredDefaultAfterARestart) {
  auto sim = makeSim();
  auto settings = Settings::inMemory();
  {
    RealOutputSwitcher first(sim, settings.get());
    ASSERT_EQ(first.switchToTap(SimAudioSystem::kTapUID), std::nullopt);
  }
  RealOutputSwitcher second(sim, settings.get());
  second.restore();
  EXPECT_EQ(defaultUID(*sim), SimAudioSystem::kSpeakerUID);

  // A remembered device that is gone is left alone.
  settings->setString("prevOutputUID", "gone");
  sim->setDefaultOutputDevice(*sim->deviceForUID(SimAudioSystem::kTapUID));
  RealOutputSwitcher third(sim, settings.get());
  third.restore();
  EXPECT_EQ(defaultUID(*sim), SimAudioSystem::kTapUID);
}

TEST(output_switch, MissingTapFailsWithTheStatus) {
  auto sim = makeSim();
  auto settings = Settings::inMemory();
  RealOutputSwitcher switcher(sim, settings.get());
  auto error = switcher.switchToTap("NoTap_UID");
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Could not set default output to tap: status " + std::to_string(AudioError::badObject));
  EXPECT_EQ(defaultUID(*sim), SimAudioSystem::kSpeakerUID);
  EXPECT_FALSE(settings->contains("prevOutputUID"));
  // A device that cannot be an output is refused by the system.
  error = switcher.switchToTap(SimAudioSystem::kMicrophoneUID);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Could not set default output to tap: status " + std::to_string(AudioError::illegalOperation));
}
