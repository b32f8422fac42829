/*
 * Exercises the logic of the stage view without drawing: texts and key, dragging, room geometry,
 * the look of a speaker node, and its level animation. Positions are fractions of the stage, while
 * drags arrive in points and are divided by the stage size. nodeLook is checked by a table in
 * which later conditions are laid over a ready, routed speaker to show which one wins. NodeLevel
 * keeps state between updates, so its tests pass in the time themselves and the order of calls
 * matters.
 */
#include "uilogic/StageRules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace StageRulesTestCases {

using namespace StageRules;

// Zero nearby speakers replaces the whole line. The plural follows the first count alone.
TEST(StageLogic, HeadlineCountsSpeakersAndArrayMembers) {
  EXPECT_EQ(headline(0, 0), "No speakers nearby");
  EXPECT_EQ(headline(1, 0), "1 speaker nearby \u00B7 0 in the array");
  EXPECT_EQ(headline(3, 2), "3 speakers nearby \u00B7 2 in the array");
}

TEST(StageLogic, KeyItemsFollowLostSpeakersAndZones) {
  // Three entries are present whatever the flags. The reconnecting entry and the zone entry are
  // appended in that order, so the zone moves to index 3 when nothing is lost.
  auto plain = keyItems(false, false);
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[0], (KeyItem{{&D::live, 1}, "playing", false}));
  EXPECT_EQ(plain[1], (KeyItem{{&D::position, 1}, "placed", false}));
  EXPECT_EQ(plain[2], (KeyItem{{&D::position, 0.5}, "asleep / not in the array", true}));

  auto all = keyItems(true, true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[3], (KeyItem{{&D::alert, 1}, "reconnecting", true}));
  EXPECT_EQ(all[4], (KeyItem{{&D::position, 1}, "zone \u00B7 lags the array", true}));

  auto zonesOnly = keyItems(false, true);
  ASSERT_EQ(zonesOnly.size(), 4u);
  EXPECT_EQ(zonesOnly[3].label, "zone \u00B7 lags the array");
}

TEST(StageLogic, HiddenMenuSortsIdsAndNamesThem) {
  EXPECT_EQ(hiddenFace(2), "Hidden (2)");
  // Ids come back sorted whatever order they went in. "alpha" has no known name and falls back to
  // "speaker", and the ampersand passes through unescaped.
  auto items = hiddenItems({"zeta", "alpha"}, {{"zeta", "Kitchen & Bath"}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (HiddenItem{"alpha", "Restore speaker"}));
  EXPECT_EQ(items[1], (HiddenItem{"zeta", "Restore Kitchen & Bath"}));
}

TEST(StageLogic, DragArithmetic) {
  EXPECT_TRUE(dragStarted(10, 0));
  // Distance is measured in a straight line and 10 is enough: 6 and 8 give exactly 10, while 5 and
  // 5 give about 7.1, although their sum is 10 too.
  EXPECT_TRUE(dragStarted(6, 8));
  EXPECT_FALSE(dragStarted(5, 5));

  // The speaker's target is left unclamped for the store.
  EXPECT_EQ(speakerDragTarget({0.5, 0.5}, 100, -50, 1000, 500), (Point{0.6, 0.4}));
  // Each axis uses its own stage size: 0.9 + 500 / 1000 is 1.4 and 0.9 + 500 / 500 is 1.9.
  EXPECT_EQ(speakerDragTarget({0.9, 0.9}, 500, 500, 1000, 500), (Point{1.4, 1.9}));

  // The listener stays within 0.1 … 0.9 and 0.15 … 0.9.
  EXPECT_EQ(listenerDragTarget({0.5, 0.5}, -2000, -2000, 1000, 500), (Point{0.1, 0.15}));
  EXPECT_EQ(listenerDragTarget({0.5, 0.5}, 2000, 2000, 1000, 500), (Point{0.9, 0.9}));
  // A turn-back within one drag comes back: each change counts from the base.
  const Point base{0.5, 0.5};
  // The change is the total since the drag began, not the step since the last event: 0.5 + 300 /
  // 1000 gives 0.8.
  EXPECT_EQ(listenerDragTarget(base, 300, 0, 1000, 500).x, 0.8);
  EXPECT_EQ(listenerDragTarget(base, 0, 0, 1000, 500), base);
}

TEST(StageLogic, RoomWidthScrub) {
  // One point of drag is 0.02 m, so 100 points add 2 m. The result is held between 2 and 12, and
  // an unset width starts from 4.
  EXPECT_DOUBLE_EQ(scrubbedRoomWidth(4.0, 100), 6.0);
  EXPECT_DOUBLE_EQ(scrubbedRoomWidth(4.0, -150), 2.0);
  EXPECT_DOUBLE_EQ(scrubbedRoomWidth(4.0, 10000), 12.0);
  EXPECT_DOUBLE_EQ(scrubbedRoomWidth(std::nullopt, 50), 5.0);
  EXPECT_DOUBLE_EQ(scrubbedRoomWidth(4.0, 0.5), 4.01);  // no rounding
  EXPECT_EQ(roomWidthText(4.0), "room 4.0 m");
  // 6.25 is a tie between two tenths and goes to the even digit, 6.2.
  EXPECT_EQ(roomWidthValue(6.25), "6.2 metres");
}

TEST(StageLogic, RoomOutlineRadarAndOrder) {
  // The outline is inset by 34 on each side: 1000 - 68 is 932. A stage of 60 would give -8, so the
  // size is kept at 1 or more.
  EXPECT_EQ(roomRect(1000, 700), (Rect{34, 34, 932, 632}));
  EXPECT_EQ(roomRect(60, 60), (Rect{34, 34, 1, 1}));

  EXPECT_NEAR(radarAngle(0.75), std::numbers::pi, 1e-12);
  // One turn takes 1.5 s, so a thousand whole turns vanish and 0.375 s leaves a quarter turn. The
  // tolerance is wider because a large time carries less precision in its fraction.
  EXPECT_NEAR(radarAngle(1.5 * 1000 + 0.375), std::numbers::pi / 2, 1e-9);
  const Point end = radarEnd({100, 100}, std::numbers::pi / 2, 400, 300);
  EXPECT_NEAR(end.x, 100, 1e-9);
  EXPECT_NEAR(end.y, 500, 1e-9);

  std::vector<SpeakerDevice> list(3);
  list[0].y = 0.8;
  list[1].y = 0.2;
  list[2].y = 0.8;
  // Indices are ordered by rising y, and equal values keep their list order: 0 stays ahead of 2.
  EXPECT_EQ(drawOrder(list), (std::vector<std::size_t>{1, 0, 2}));
}

TEST(StageLogic, DroppedRoleIsExactAndUsesTheFirstString) {
  EXPECT_EQ(droppedRole({"SUB"}), Role::SUB);
  // A valid second string plays no part; the first decides alone.
  EXPECT_EQ(droppedRole({"L", "R"}), Role::L);
  EXPECT_FALSE(droppedRole({}));
  EXPECT_FALSE(droppedRole({"sub"}));
  EXPECT_FALSE(droppedRole({"/home/me/track.wav"}));
}

namespace {

// The baseline for the table: routed, with a badge and grade, and nothing flowing, muted or held.
// Cases copy it and change a few fields, so new defaults here shift many expectations.
NodeInputs routedReady() {
  NodeInputs in;
  in.id = "jbl";
  in.name = "JBL";
  in.routingBadge = "L";
  in.routed = true;
  in.gradeBadge = "A";
  return in;
}

}  // namespace

TEST(StageNodeLogic, LookTable) {
  struct Case {
    const char* what;
    NodeInputs in;
    Tint marker;
    bool dashed, filled;
    Tint badge, name;
    std::string meta;
    Tint metaColour;
    double opacity;
    std::string stateWord;
    std::string value;
  };
  std::vector<Case> cases;

  // An unrouted node has a dashed, unfilled marker at half strength and weaker ink for badge and
  // name, even while the device is connected.
  NodeInputs unrouted;
  unrouted.id = "mac";
  unrouted.name = "Laptop";
  unrouted.status = DeviceStatus::connected;
  unrouted.gradeBadge = "B";
  cases.push_back({"unrouted and connected", unrouted, {&D::position, 0.5}, true, false, {&D::stageInk3},
                   {&D::stageInk2}, "B", {&D::stageInk3}, 1.0, "", "idle"});
  // Its path's class word would read as if it played in the array: only the path shows.
  NodeInputs unroutedFit = unrouted;
  unroutedFit.gradeBadge = "array \u00B7 USB, 24 ms";
  cases.push_back({"unrouted on an array-class path", unroutedFit, {&D::position, 0.5}, true, false, {&D::stageInk3},
                   {&D::stageInk2}, "USB, 24 ms", {&D::stageInk3}, 1.0, "", "idle"});
  // The same grade text as above, routed this time: now "array" is true of the speaker and the
  // text is kept whole.
  NodeInputs routedFit = routedReady();
  routedFit.gradeBadge = unroutedFit.gradeBadge;
  cases.push_back({"routed on an array-class path", routedFit, {&D::position, 1}, false, true, {&D::stageInk},
                   {&D::stageInk}, "array \u00B7 USB, 24 ms", {&D::stageInk3}, 1.0, "", "idle"});

  NodeInputs lost = routedReady();
  lost.status = DeviceStatus::lost;
  cases.push_back({"lost", lost, {&D::alert, 1}, true, false, {&D::stageInk}, {&D::stageInk}, "reconnecting\u2026",
                   {&D::alert, 0.8}, 0.55, "", "reconnecting"});
  // Mute lowers the opacity further, from 0.55 to 0.4, and adds its word, but the accessible value
  // still reports the reconnecting.
  NodeInputs lostMuted = lost;
  lostMuted.muted = true;
  cases.push_back({"lost and muted", lostMuted, {&D::alert, 1}, true, false, {&D::stageInk}, {&D::stageInk},
                   "reconnecting\u2026", {&D::alert, 0.8}, 0.4, "MUTED", "reconnecting"});

  // A zone keeps the dashed, unfilled marker even when routed. Flowing audio changes the marker's
  // colour and the spoken value, not its shape.
  NodeInputs zone = routedReady();
  zone.zone = true;
  cases.push_back({"routed zone, idle", zone, {&D::position, 1}, true, false, {&D::stageInk}, {&D::stageInk}, "A",
                   {&D::stageInk3}, 1.0, "", "idle"});
  NodeInputs zoneFlowing = zone;
  zoneFlowing.flowing = true;
  cases.push_back({"routed zone, flowing", zoneFlowing, {&D::live, 1}, true, false, {&D::stageInk}, {&D::stageInk},
                   "A", {&D::stageInk3}, 1.0, "", "playing"});

  NodeInputs member = routedReady();
  member.flowing = true;
  cases.push_back({"full member playing", member, {&D::live, 1}, false, true, {&D::stageInk}, {&D::stageInk}, "A",
                   {&D::stageInk3}, 1.0, "", "playing"});

  // Mute takes precedence over solo in both the visible word and the accessible value.
  NodeInputs mutedSolo = routedReady();
  mutedSolo.muted = mutedSolo.solo = true;
  cases.push_back({"muted and soloed", mutedSolo, {&D::position, 1}, false, true, {&D::stageInk}, {&D::stageInk}, "A",
                   {&D::stageInk3}, 0.4, "MUTED", "muted"});

  // Two rules meet here. Sleep gives the marker the half-strength, dashed look of an unrouted node
  // and keeps the grade as text, while the held link still sets the text colour and the 0.6
  // opacity.
  NodeInputs heldAsleep = routedReady();
  heldAsleep.id = "net:kitchen";
  heldAsleep.status = DeviceStatus::asleep;
  heldAsleep.linkHeld = true;
  cases.push_back({"held back and asleep", heldAsleep, {&D::position, 0.5}, true, false, {&D::stageInk3},
                   {&D::stageInk2}, "A", {&D::position, 0.8}, 0.6, "", "idle"});

  // Both reasons are set, and the lip-sync text is the one shown. The newcomer and link cases that
  // follow share its colour and opacity.
  NodeInputs parked = routedReady();
  parked.videoParked = parked.sceneNewcomer = true;
  cases.push_back({"parked before newcomer", parked, {&D::position, 1}, false, true, {&D::stageInk}, {&D::stageInk},
                   "parked for lip-sync", {&D::position, 0.8}, 0.6, "", "idle"});
  NodeInputs newcomer = routedReady();
  newcomer.sceneNewcomer = true;
  cases.push_back({"scene newcomer", newcomer, {&D::position, 1}, false, true, {&D::stageInk}, {&D::stageInk},
                   "new \u2014 not in the set scene", {&D::position, 0.8}, 0.6, "", "idle"});
  NodeInputs held = routedReady();
  held.linkHeld = true;
  cases.push_back({"link held", held, {&D::position, 1}, false, true, {&D::stageInk}, {&D::stageInk},
                   "held: link budget", {&D::position, 0.8}, 0.6, "", "idle"});

  for (const Case& c : cases) {
    // Names the table row in a failure, since the checks below are shared by all of them.
    SCOPED_TRACE(c.what);
    const NodeLook look = nodeLook(c.in);
    EXPECT_EQ(look.marker, c.marker);
    EXPECT_EQ(look.dashed, c.dashed);
    EXPECT_EQ(look.filled, c.filled);
    EXPECT_EQ(look.badgeColour, c.badge);
    EXPECT_EQ(look.nameColour, c.name);
    EXPECT_EQ(look.metaText, c.meta);
    EXPECT_EQ(look.metaColour, c.metaColour);
    EXPECT_DOUBLE_EQ(look.opacity, c.opacity);
    EXPECT_EQ(look.stateWord, c.stateWord);
    EXPECT_EQ(look.accessibleValue, c.value);
  }
  // The accessible name pairs the speaker's name with its routing badge, or with "unrouted" when
  // it has no place.
  EXPECT_EQ(nodeLook(unrouted).accessibleName, "Laptop, unrouted");
  EXPECT_EQ(nodeLook(routedReady()).accessibleName, "JBL, L");
}

TEST(StageNodeLogic, SoloWordFollowsFlowing) {
  NodeInputs solo = routedReady();
  solo.solo = true;
  EXPECT_EQ(nodeLook(solo).stateWord, "SOLO");
  EXPECT_EQ(nodeLook(solo).stateColour, (Tint{&D::stageInk2}));
  // Solo keeps its word while audio flows; just the colour changes, and the spoken value stays
  // "solo" instead of "playing".
  solo.flowing = true;
  EXPECT_EQ(nodeLook(solo).stateColour, (Tint{&D::live}));
  EXPECT_EQ(nodeLook(solo).accessibleValue, "solo");
}

TEST(StageNodeLogic, TrimTag) {
  // A trim shows once its size exceeds 0.05 dB: -0.05 is hidden, -0.06 appears as -0.1. A false
  // first argument hides the tag whatever the trim.
  EXPECT_FALSE(trimTag(true, 0.05));
  EXPECT_FALSE(trimTag(true, -0.05));
  EXPECT_EQ(trimTag(true, -0.06), "-0.1 dB");
  EXPECT_EQ(trimTag(true, 0.44), "+0.4 dB");
  EXPECT_FALSE(trimTag(false, 0.44));
  EXPECT_FALSE(trimTag(true, std::nullopt));
}

TEST(StageNodeLogic, PeakHoldOnAManualClock) {
  NodeLevel level;
  EXPECT_FALSE(level.ringOpacity(0));
  level.update(0.6, 0.0);
  EXPECT_EQ(level.peakHold(), 0.6);
  level.update(0.3, 0.5);
  EXPECT_EQ(level.peakHold(), 0.6);  // a lower level within a second keeps the peak
  EXPECT_EQ(level.peakAt(), 0.0);
  EXPECT_DOUBLE_EQ(*level.ringOpacity(0.9), 0.35);
  // The ring holds 0.35 for the first second after the peak and fades to nothing over the next: at
  // 1.5 s half is left, 0.175. These reads run ahead of the update at 1.2 below, so asking for a
  // later time doesn't alter the held peak.
  EXPECT_DOUBLE_EQ(*level.ringOpacity(1.5), 0.175);
  EXPECT_FALSE(level.ringOpacity(2.0));
  level.update(0.2, 1.2);  // the held peak is older than 1 s: re-armed to the current level
  EXPECT_EQ(level.peakHold(), 0.2);
  EXPECT_EQ(level.peakAt(), 1.2);
}

TEST(StageNodeLogic, EnvelopeRisesFastAndFallsSlowly) {
  NodeLevel level;
  level.update(1.0, 10.0);
  // An update starts a movement from the current value, so at the very moment of the change the
  // envelope is still 0.
  EXPECT_EQ(level.env(10.0), 0.0);
  // Halfway through the rise the value is 1 - 0.5 * 0.5, or 0.75.
  EXPECT_NEAR(level.env(10.04), 0.75, 1e-9);  // ease-out, half of 0.08 s
  EXPECT_EQ(level.env(10.08), 1.0);
  level.update(0.0, 11.0);
  EXPECT_GT(level.env(11.3), 0.0);  // still releasing within 0.45 s
  EXPECT_EQ(level.env(11.45), 0.0);
  // The level the node first showed is no change.
  NodeLevel shown(0.5);
  shown.update(0.5, 0);
  EXPECT_EQ(shown.env(0), 0.0);
  EXPECT_FALSE(shown.peakAt());
  // Instant: at once.
  shown.update(0.8, 1, true);
  // With the instant flag the envelope takes the new level at the time of the update, with no
  // rise.
  EXPECT_EQ(shown.env(1), 0.8);
}

TEST(StageNodeLogic, GlowThresholdAndCap) {
  // The threshold itself doesn't glow; the level has to exceed 0.01.
  EXPECT_FALSE(glowShown(0.01));
  EXPECT_TRUE(glowShown(0.011));
  // The diameter grows from 120 at silence to 200 at full level.
  EXPECT_EQ(haloDiameter(1.0), 200);
  EXPECT_EQ(haloDiameter(0.0), 120);
}

}  // namespace StageRulesTestCases
