/*
 * Covers the rules behind a speaker's role row: the chips, their help texts, the low-end note, the
 * trim texts and the trim drag. Most cases build a device from a list of role sets and ask a rule
 * about it, so the answers depend on how roles are spread over the channels. The drag is the one
 * object with state: it holds a base value from its first change until end() is called.
 */
#include <gtest/gtest.h>

#include "uilogic/RoleRowRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace RoleRowRulesTestCases {

using namespace RoleRowRules;

namespace {

// Channel ids count up from 1 in list order, and an empty list gives a device without channels.
SpeakerDevice withChannels(std::vector<RoleSet> channels) {
  SpeakerDevice d;
  d.id = "den";
  int id = 1;
  for (RoleSet roles : channels) d.chans.push_back(ChannelState{id++, roles, 0});
  return d;
}

}  // namespace

// The rear pair shares one sentence and so does the height pair, so a changed wording has to hold
// for both sides.
TEST(RoleHelp, EightSentences) {
  const std::string height =
      "Height \u2014 real elevation drivers; carries the source's top channels in discrete mode, ambience otherwise";
  const std::pair<Role, std::string> cases[] = {
      {Role::L, "Left side (extracted at high separation)"},
      {Role::C, "Voice \u2014 extracted center at high separation, mono sum at 0%"},
      {Role::R, "Right side (extracted at high separation)"},
      {Role::SUB, "Bass below the crossover"},
      {Role::RL, "Rear = sides"},
      {Role::RR, "Rear = sides"},
      {Role::TL, height},
      {Role::TR, height},
  };
  for (const auto& [role, text] : cases) EXPECT_EQ(roleHelp(role), text) << toRaw(role);
}

TEST(RoleHelp, ChipStateAndHelp) {
  const SpeakerDevice two = withChannels({RoleSet{Role::L}, RoleSet{Role::L, Role::SUB}});
  EXPECT_EQ(chipState(two, Role::L), ChipState::all);
  EXPECT_EQ(chipState(two, Role::SUB), ChipState::some);
  EXPECT_EQ(chipState(two, Role::C), ChipState::none);
  // Without channels the state is none; a plain "every channel has it" test would be true for an
  // empty list and give all.
  EXPECT_EQ(chipState(withChannels({}), Role::L), ChipState::none);
  EXPECT_FALSE(chipTurnsOn(ChipState::all));
  // A tap on a partly set chip completes it on the remaining channels; only a chip set everywhere
  // is turned off.
  EXPECT_TRUE(chipTurnsOn(ChipState::some));
  EXPECT_TRUE(chipTurnsOn(ChipState::none));

  EXPECT_EQ(chipHelp(Role::L, ChipState::all), "Front left (L) \u2014 Left side (extracted at high separation)");
  EXPECT_EQ(chipHelp(Role::SUB, ChipState::some),
            "Bass (SUB) \u2014 Bass below the crossover \u00b7 on some channels \u2014 tap to apply to all");
}

TEST(RoleRowRules, DivergedMetersAndLowEndNote) {
  // It takes two channels to differ, so none or one is never diverged. An empty role set beside a
  // filled one does count as a difference.
  EXPECT_FALSE(diverged(withChannels({})));
  EXPECT_FALSE(diverged(withChannels({RoleSet{Role::L}})));
  EXPECT_FALSE(diverged(withChannels({RoleSet{Role::L}, RoleSet{Role::L}})));
  EXPECT_TRUE(diverged(withChannels({RoleSet{Role::L}, RoleSet{Role::L, Role::R}})));
  EXPECT_TRUE(diverged(withChannels({RoleSet{}, RoleSet{Role::L}})));

  EXPECT_EQ(meterBarHeight(1), 12);
  // A silent meter keeps a stub of 3, so the bar does not disappear.
  EXPECT_EQ(meterBarHeight(0), 3);

  const SpeakerDevice sub = withChannels({RoleSet{Role::L}, RoleSet{Role::SUB}});
  // The note needs two things: a bass role on at least one channel and a measured low end that is
  // high enough. 120 Hz is not, 180.4 Hz is, and a missing measurement gives no note.
  EXPECT_EQ(lowEndNote(sub, 120), std::nullopt);
  EXPECT_EQ(lowEndNote(sub, std::nullopt), std::nullopt);
  EXPECT_EQ(lowEndNote(withChannels({RoleSet{Role::L}}), 180.4), std::nullopt);
  EXPECT_EQ(lowEndNote(sub, 180.4), "measured low end ~180 Hz \u2014 bass below that is lost on this speaker");
}

TEST(RoleRowRules, ChannelAndTrimTexts) {
  EXPECT_EQ(outLabel(2), "out 2");
  EXPECT_EQ(removeRoleHelp(Role::SUB, 2), "Remove bass (SUB) from out 2");
  EXPECT_EQ(addRoleHelp(3), "Add a role to out 3");
  EXPECT_EQ(addRoleItem(Role::SUB), "Bass \u00b7 SUB");
  // The name is put in unchanged, markup included, so escaping is left to whoever displays the
  // text.
  EXPECT_EQ(selectToEditHelp("<b>x</b>"), "Select <b>x</b> to edit its roles");
  EXPECT_EQ(trimAccessibleLabel(1), "Trim, out 1");
  // Emphasis follows the value and not the text: 0.05 and 0.06 both read +0.1 dB, but only 0.06 is
  // strong. The sign does not matter, as -12 shows.
  const std::tuple<double, std::string, bool> trims[] = {
      {0, "+0.0 dB", false}, {0.05, "+0.1 dB", false}, {0.06, "+0.1 dB", true}, {-12, "-12.0 dB", true}};
  for (const auto& [value, text, strong] : trims) {
    EXPECT_EQ(trimDisplay(value), text);
    EXPECT_EQ(trimIsStrong(value), strong) << value;
  }
}

TEST(RoleRowRules, ScrubDragComputesEveryChangeFromItsBase) {
  ScrubDrag drag(kTrimStepDB, kTrimFineStepDB);
  // The second argument is the whole travel since the drag began. 100 units at 0.06 dB add 6 to
  // the base of 2.
  EXPECT_NEAR(drag.change(2.0, 100, false), 8.0, 1e-12);
  // The 6.0 passed in is ignored, since the base is still 2: 2 + 50 * 0.06 = 5. At the fine rate
  // of 0.01 the same travel gives 2.5.
  EXPECT_NEAR(drag.change(6.0, 50, false), 5.0, 1e-12);  // the store's clamp leaves no dead zone
  EXPECT_NEAR(drag.change(5.0, 50, true), 2.5, 1e-12);   // the fine rate rescales the whole travel
  drag.end();
  EXPECT_FALSE(drag.active());
  // After end() the value passed in becomes the new base: 2.5 - 10 * 0.06 = 1.9.
  EXPECT_NEAR(drag.change(2.5, -10, false), 1.9, 1e-12);  // the next drag starts from the value then
}

}  // namespace RoleRowRulesTestCases
