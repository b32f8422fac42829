// The default-output guard and a second change inside its one-second gap after a put-back (a
// desktop that switches to a newly connected headset twice, a Bluetooth headset changing profile):
// it is looked at once the gap has passed, and where the output stayed away from the tap the
// user is told the truth and the engine reports where the sound went. On the simulated audio
// system, with the gap's look-again on an injected clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EngineTestSupport.hpp"

namespace {

constexpr char kPutBack[] =
    "System output changed \u2014 kept audio routed to the array. Press Stop first if you want to switch away.";

class DefaultGuardSecondChange : public SimEngineTest {
 protected:
  void arrange() override { state.devices = {routedDevice(SimAudioSystem::kSpeakerUID)}; }
  void SetUp() override {
    SimEngineTest::SetUp();
    engine->setOnNotice([this](const std::string& text) { notices.push_back(text); });
    injectLater();
    auto error = SimEngineTest::start(state);
    ASSERT_EQ(error, std::nullopt) << error->localizedDescription();
    settle();
    clock.advance(2);  // past any gap of the start's own write
    notices.clear();
  }
  AudioDeviceId idOf(const char* uid) { return *sim->deviceForUID(uid); }
  std::vector<std::string> notices;
  EngineState state;
};

}  // namespace

TEST_F(DefaultGuardSecondChange, ASecondChangeInsideTheGapIsLookedAtWhenItEnds) {
  struct Case {
    const char* name;
    double apart;             // seconds between the two changes
    const char* second;       // where the second change lands
    const char* then;         // a third change before the gap ends (none: nullptr)
    bool away;                // the output stays away from the tap
  };
  const Case cases[] = {
      {"the headset chosen twice, 0.3 s apart", 0.3, SimAudioSystem::kUSBUID, nullptr, true},
      {"the headset chosen twice, 0.6 s apart", 0.6, SimAudioSystem::kUSBUID, nullptr, true},
      {"another output, then the tap again inside the gap", 0.4, SimAudioSystem::kSpeakerUID, SimAudioSystem::kTapUID,
       false},
  };
  const AudioDeviceId tap = idOf(SimAudioSystem::kTapUID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
    settle();
    ASSERT_EQ(sim->defaultOutputDevice(), tap);
    EXPECT_EQ(notices, std::vector<std::string>{kPutBack});

    advanceLater(c.apart);
    sim->setDefaultOutputDevice(idOf(c.second));
    settle();
    EXPECT_EQ(notices.size(), 1u) << "a change inside the gap is not answered at once";
    if (c.then) {
      advanceLater(0.2);
      sim->setDefaultOutputDevice(idOf(c.then));
      settle();
    }
    advanceLater(1.0);  // the gap has passed: the change is looked at

    const std::string name = sim->deviceName(idOf(c.second)).value_or("");
    if (c.away) {
      ASSERT_EQ(notices.size(), 2u);
      EXPECT_NE(notices[1].find(name), std::string::npos) << notices[1];
      EXPECT_NE(notices[1].find("not through the array"), std::string::npos) << notices[1];
      EXPECT_EQ(engine->systemOutputAway(), std::optional<std::string>(name));
      EXPECT_EQ(sim->defaultOutputDevice(), idOf(c.second)) << "the user's second choice is not fought";
    } else {
      EXPECT_EQ(notices.size(), 1u);
      EXPECT_EQ(engine->systemOutputAway(), std::nullopt);
    }
    // The user chooses the array again: nothing is away any more, and the next change is put
    // back as before.
    sim->setDefaultOutputDevice(tap);
    settle();
    advanceLater(2.0);
    EXPECT_EQ(engine->systemOutputAway(), std::nullopt);
  }
}

TEST_F(DefaultGuardSecondChange, NothingIsToldOnceTheArrayStopped) {
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
  settle();
  advanceLater(0.5);
  sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
  settle();
  engine->stop();
  notices.clear();
  advanceLater(1.0);
  EXPECT_TRUE(notices.empty()) << notices.front();
  EXPECT_EQ(engine->systemOutputAway(), std::nullopt);
}

// The gap runs on the host's steady time: a wall clock set back by hours after a put-back leaves
// the next change, seconds later, put back and told at once (not looked at hours from now).
TEST_F(DefaultGuardSecondChange, AWallClockSetBackLeavesTheGapAsItWas) {
  const AudioDeviceId tap = idOf(SimAudioSystem::kTapUID);
  for (const double step : {-15840.0, 15840.0}) {
    SCOPED_TRACE(step);
    notices.clear();
    sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
    settle();
    ASSERT_EQ(sim->defaultOutputDevice(), tap);
    wallStep += step;
    advanceLater(2.0);
    sim->setDefaultOutputDevice(idOf(SimAudioSystem::kUSBUID));
    settle();
    EXPECT_EQ(sim->defaultOutputDevice(), tap) << "a change two seconds after the put-back is put back";
    EXPECT_EQ(notices, (std::vector<std::string>{kPutBack, kPutBack}));
    advanceLater(2.0);
  }
}

// A headset chosen the moment it connects: the server's choice names it before the device is
// described, and no second change comes once it is. The guard looks again until it is listed,
// then puts the default back; before, the choice went unseen and the players left the array.
TEST_F(DefaultGuardSecondChange, ADefaultNamedBeforeItsDeviceIsListedIsPutBack) {
  const AudioDeviceId tap = idOf(SimAudioSystem::kTapUID);
  SimDeviceSpec headset;
  for (const auto& device : SimAudioSystem::standardDeviceSpecs(2)) {
    if (device.uid == SimAudioSystem::kUSBUID) headset = device;
  }
  headset.uid = "late-headset";
  headset.name = "Late Headset";
  sim->chooseUnlistedDefault(headset.uid);
  settle();
  EXPECT_TRUE(notices.empty());
  advanceLater(0.3);
  ASSERT_NE(sim->listChosenDefault(headset), 0u);
  settle();
  advanceLater(0.2);
  EXPECT_EQ(sim->defaultOutputDevice(), tap);
  EXPECT_EQ(notices, std::vector<std::string>{kPutBack});
}
