/*
 * Exercises how the store hands out channel roles and places devices on the stage. A proposal is
 * computed from the listed speakers and carries its reasoning; applying it writes the roles, and
 * positions follow from those roles. Most tests replace the speaker list, act through the store's
 * calls and then read back roles, positions, notices or engine calls. A position set by hand holds
 * until an arrangement is applied. The later tests turn drawn distances into delays and keep zones
 * out of placement.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "StoreFixture.hpp"
#include "model/MockAudioEngine.hpp"

namespace {

// A fixture device as the arrangement self-test builds it.
SpeakerDevice dev(const std::string& id, DeviceKind kind, const std::string& conn, double x, int chans) {
  SpeakerDevice d;
  d.id = d.name = id;
  d.kind = kind;
  d.conn = conn;
  // Ready devices take part in an arrangement; tests that need a sleeping one change the status
  // afterwards.
  d.status = DeviceStatus::ready;
  d.x = x;
  // All devices start at the same depth, so x alone decides which side they get.
  d.y = 0.5;
  d.lat = 5;
  d.sr = 48;
  // Channel ids start at 1, the same numbers toggleRole takes, and a device has at least one
  // channel even when chans is 0.
  for (int i = 1; i <= std::max(chans, 1); ++i) d.chans.push_back(ChannelState{i, {}, 0.0});
  return d;
}

// The role texts of a device's channels ("-" for none, else codes joined by "+").
std::vector<std::string> roles(const AppStore& store, const std::string& id) {
  for (const auto& d : store.speakers.get()) {
    if (d.id != id) continue;
    std::vector<std::string> out;
    for (const auto& c : d.chans) out.push_back(c.roles.empty() ? "-" : c.roles.codes("+"));
    return out;
  }
  // An unknown id gives an empty list, which fails the comparison with the expected texts instead
  // of crashing.
  return {};
}

StageLayout::Point pos(const AppStore& store, const std::string& id) {
  for (const auto& d : store.speakers.get()) {
    if (d.id == id) return {d.x, d.y};
  }
  // Outside the stage, so a missing device cannot pass for a placed one.
  return {-1, -1};
}

using Texts = std::vector<std::string>;

// Adds helpers that swap in a chosen speaker list and run a proposal straight through to its
// application. The null discovery stands in for a real scan, so the list holds what the test put
// there.
class StoreArrange : public StoreFixture {
 protected:
  // A sample store over the mock engine and the null discovery, its speakers replaced.
  std::shared_ptr<AppStore> groupStore(std::vector<SpeakerDevice> list) {
    auto store = makeStore(true, std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>());
    setSpeakers(*store, std::move(list));
    return store;
  }
  static void arrange(AppStore& store, AppStore::ArrangeLayout layout) {
    store.applyArrange(store.arrangeProposal(layout));
  }
  static const SpeakerDevice& device(const AppStore& store, const std::string& id) { return listedDevice(store, id); }
};
// Adds nothing; it gives the placement tests a suite name of their own while sharing the helpers.
class StorePlacement : public StoreArrange {};

const RoleSet kLRCSub{Role::L, Role::R, Role::C, Role::SUB};
std::vector<SpeakerDevice> trio() {
  return {dev("JBL", DeviceKind::portable, "USB", 0.2, 2), dev("BL650", DeviceKind::mini, "Wired", 0.4, 2),
          dev("Laptop", DeviceKind::laptop, "Built-in", 0.6, 2)};
}

}  // namespace

// The 26 outcomes the arrangement self-test checks, group by group.
TEST_F(StoreArrange, TheSelfTestOutcomesHold) {
  using L = AppStore::ArrangeLayout;
  {  // G1: the trio, auto
    auto s = groupStore(trio());
    arrange(*s, L::automatic);
    // The JBL stands furthest left yet becomes the anchor with voice and bass. The other two are
    // split by x: 0.4 takes left and 0.6 takes right, each with the same role on both channels.
    EXPECT_EQ(roles(*s, "JBL"), (Texts{"C+SUB", "C+SUB"}));
    EXPECT_EQ(roles(*s, "BL650"), (Texts{"L", "L"}));
    EXPECT_EQ(roles(*s, "Laptop"), (Texts{"R", "R"}));
    EXPECT_EQ(s->roleCoverage(), kLRCSub);
    EXPECT_FALSE(s->coverageWarning());
  }
  {  // G2
    auto s = groupStore({dev("Solo", DeviceKind::laptop, "Built-in", 0.5, 2)});
    arrange(*s, L::automatic);
    // A lone device has nobody to flank it, so its two channels carry the stereo pair.
    EXPECT_EQ(roles(*s, "Solo"), (Texts{"L", "R"}));
  }
  {  // G3
    auto s = groupStore({dev("A", DeviceKind::laptop, "Built-in", 0.3, 2), dev("B", DeviceKind::laptop, "Built-in", 0.7, 2)});
    arrange(*s, L::automatic);
    // Two equal laptops leave no clear leader, so each plays full stereo instead of one taking a
    // side.
    EXPECT_EQ(roles(*s, "A"), (Texts{"L", "R"}));
    EXPECT_EQ(roles(*s, "B"), (Texts{"L", "R"}));
  }
  {  // G4
    auto s = groupStore({dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 6), dev("Laptop", DeviceKind::laptop, "Built-in", 0.7, 2)});
    arrange(*s, L::anchor);
    // With six channels the anchor carries one role per channel, the surround roles included.
    EXPECT_EQ(roles(*s, "Bar"), (Texts{"L", "R", "C", "SUB", "RL", "RR"}));
  }
  {  // G5
    auto s = groupStore({dev("HP-L", DeviceKind::homepod, "Wired", 0.2, 1), dev("HP-R", DeviceKind::homepod, "Wired", 0.8, 1)});
    arrange(*s, L::stereo);
    // One channel cannot hold a pair, so the stereo layout gives each device the side it stands
    // on.
    EXPECT_EQ(roles(*s, "HP-L"), (Texts{"L"}));
    EXPECT_EQ(roles(*s, "HP-R"), (Texts{"R"}));
  }
  {  // G6: twenty channels
    std::vector<SpeakerDevice> ten;
    for (int i = 0; i < 10; ++i) {
      // Dividing by 9.0 spreads the ten devices evenly from x = 0 to x = 1; an integer division
      // would pile nine of them up at 0.
      ten.push_back(dev("D" + std::to_string(i), i == 0 ? DeviceKind::portable : DeviceKind::mini, i == 0 ? "USB" : "Wired",
                        i / 9.0, 2));
    }
    auto s = groupStore(ten);
    arrange(*s, L::automatic);
    std::size_t routed = 0;
    for (const auto& d : s->speakers.get()) routed += d.routedChannels().size();
    // Ten devices with two channels each: no channel may be left without a role.
    EXPECT_EQ(routed, 20u);
    EXPECT_FALSE(s->coverageWarning());
  }
  {  // G7: an asleep device is untouched
    auto zzz = dev("Zzz", DeviceKind::soundbar, "eARC", 0.9, 6);
    zzz.status = DeviceStatus::asleep;
    auto s = groupStore({dev("Laptop", DeviceKind::laptop, "Built-in", 0.5, 2), zzz});
    arrange(*s, L::automatic);
    // All six channels stay empty although a soundbar would otherwise be a strong candidate.
    EXPECT_EQ(roles(*s, "Zzz"), Texts(6, "-"));
  }
  {  // G8: with a woofer
    auto list = trio();
    list.push_back(dev("Woofer", DeviceKind::woofer, "Wired", 0.5, 1));
    auto s = groupStore(list);
    arrange(*s, L::automatic);
    EXPECT_EQ(roles(*s, "Woofer"), (Texts{"SUB"}));
    // The woofer takes over the bass, so the anchor keeps voice only; the union of roles across
    // the array stays the same as without a woofer.
    EXPECT_EQ(roles(*s, "JBL"), (Texts{"C", "C"}));
    EXPECT_EQ(s->roleCoverage(), kLRCSub);
    arrange(*s, L::stereo);
    EXPECT_EQ(roles(*s, "Woofer"), (Texts{"SUB"}));
  }
  {  // G9: manual toggles
    auto s = groupStore({dev("JBL", DeviceKind::portable, "USB", 0.5, 2)});
    s->toggleRole("JBL", 1, Role::C);
    s->toggleRole("JBL", 1, Role::SUB);
    s->toggleRole("JBL", 2, Role::C);
    EXPECT_EQ(roles(*s, "JBL"), (Texts{"C+SUB", "C"}));
    // A second toggle of the same role removes just that role and leaves C on the channel.
    s->toggleRole("JBL", 1, Role::SUB);
    EXPECT_EQ(roles(*s, "JBL"), (Texts{"C", "C"}));
  }
  {  // G10: placement of the trio
    auto s = groupStore(trio());
    arrange(*s, L::automatic);
    auto jbl = pos(*s, "JBL"), bl = pos(*s, "BL650"), mac = pos(*s, "Laptop");
    // The anchor is moved from x = 0.2 to the middle. A smaller y is nearer the front, so the left
    // speaker stands in front of it.
    EXPECT_LT(std::abs(jbl.x - 0.5), 0.05);
    EXPECT_LT(bl.y, jbl.y);
    EXPECT_LT(bl.x, 0.4);
    EXPECT_GT(mac.x, 0.6);
    auto sep = [](StageLayout::Point a, StageLayout::Point b) { return std::max(std::abs(a.x - b.x), std::abs(a.y - b.y)); };
    // The closest pair must still be more than 0.13 apart on one axis, so no two drawn devices
    // cover each other.
    EXPECT_GT(std::min({sep(jbl, bl), sep(jbl, mac), sep(bl, mac)}), 0.13);
  }
  {  // G11: placement from toggles
    auto s = groupStore({dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 2), dev("Rears", DeviceKind::laptop, "Built-in", 0.6, 2),
                         dev("RearL", DeviceKind::mini, "Wired", 0.3, 1)});
    // No arrangement is applied in this group: each toggle places the devices anew from the roles
    // they hold at that moment.
    s->toggleRole("Bar", 1, Role::L);
    s->toggleRole("Bar", 1, Role::C);
    s->toggleRole("Bar", 2, Role::C);
    s->toggleRole("Bar", 2, Role::R);
    s->toggleRole("Bar", 2, Role::SUB);
    s->toggleRole("Rears", 1, Role::RL);
    s->toggleRole("Rears", 2, Role::RR);
    s->toggleRole("RearL", 1, Role::RL);
    auto bar = pos(*s, "Bar"), rears = pos(*s, "Rears"), rearL = pos(*s, "RearL");
    EXPECT_LT(std::abs(bar.x - 0.5), 0.05);
    EXPECT_LT(bar.y, rears.y);
    EXPECT_GT(rears.y, 0.6);
    EXPECT_GT(rearL.y, 0.6);
    // A device with only the left rear role goes to the left, while the one holding both rear
    // roles stays near the middle.
    EXPECT_LT(rearL.x, 0.4);
  }
  {  // G12: warnings
    auto s = groupStore({dev("Laptop", DeviceKind::laptop, "Built-in", 0.5, 2)});
    s->toggleRole("Laptop", 1, Role::C);
    ASSERT_TRUE(s->coverageWarning());
    // Centre alone lacks a stereo pair. Adding only L changes the warning, because now one side
    // plays without the other.
    EXPECT_NE(s->coverageWarning()->find("stereo"), std::string::npos);
    s->toggleRole("Laptop", 2, Role::L);
    ASSERT_TRUE(s->coverageWarning());
    EXPECT_NE(s->coverageWarning()->find("one side"), std::string::npos);
  }
}

TEST_F(StoreArrange, ProposalsFollowPointsAndSayWhy) {
  using L = AppStore::ArrangeLayout;
  auto asleep = dev("Zzz", DeviceKind::soundbar, "Wired", 0.5, 2);
  asleep.status = DeviceStatus::asleep;
  auto s = groupStore({asleep});
  auto plan = s->arrangeProposal(L::automatic);
  EXPECT_TRUE(plan.moves.empty());
  EXPECT_EQ(plan.reasoning, "No speakers awake.");
  // Applying an empty plan must leave no trace, neither an undo step nor a log entry.
  s->applyArrange(plan);
  EXPECT_TRUE(s->undoStack->empty());
  EXPECT_TRUE(s->activityLog->empty());

  // Wired soundbar (12) against wired laptop (2): the anchor takes voice and bass.
  setSpeakers(*s, {dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 2), dev("Laptop", DeviceKind::laptop, "Built-in", 0.7, 2)});
  plan = s->arrangeProposal(L::automatic);
  // 12 - 2 = 10 points is already enough of a lead for the anchor layout.
  EXPECT_EQ(plan.reasoning, "One speaker out-scores the rest by 10 points → voice-anchor layout.");
  ASSERT_EQ(plan.moves.size(), 2u);
  EXPECT_EQ(plan.moves[0].roles, (std::vector<RoleSet>{{Role::C, Role::SUB}, {Role::C, Role::SUB}}));
  EXPECT_EQ(plan.moves[0].line, "Bar → voice + bass");
  // The only flanking speaker takes the side it stands on: x = 0.7 is right of the middle.
  EXPECT_EQ(plan.moves[1].line, "Laptop → right");
  // With a woofer: voice only, the woofer first.
  setSpeakers(*s, {dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 2), dev("Laptop", DeviceKind::laptop, "Built-in", 0.7, 2),
                   dev("Sub", DeviceKind::woofer, "Wired", 0.5, 2)});
  plan = s->arrangeProposal(L::automatic);
  ASSERT_EQ(plan.moves.size(), 3u);
  // The woofer is last in the speaker list but first in the plan, so moves must be matched by id
  // and not by list position.
  EXPECT_EQ(plan.moves[0].id, "Sub");
  EXPECT_EQ(plan.moves[0].line, "Sub → bass");
  EXPECT_EQ(plan.moves[1].roles, (std::vector<RoleSet>{{Role::C}, {Role::C}}));
  EXPECT_EQ(plan.moves[1].line, "Bar → voice");

  // Bluetooth soundbar (10) against wired portable (10): everyone stereo.
  auto btBar = dev("BT Bar", DeviceKind::soundbar, "Bluetooth", 0.3, 1);
  setSpeakers(*s, {btBar, dev("Port", DeviceKind::portable, "USB", 0.5, 1), dev("Right", DeviceKind::homepod, "Bluetooth", 0.7, 1)});
  plan = s->arrangeProposal(L::automatic);
  // 10 against 10 leaves no lead, so nobody becomes the anchor.
  EXPECT_EQ(plan.reasoning, "Evenly matched speakers → everyone plays stereo.");
  // With one channel each, the stereo pair is shared out by position: 0.3 is left, 0.7 is right,
  // and the exact middle counts as left.
  EXPECT_EQ(plan.moves[0].roles, (std::vector<RoleSet>{{Role::L}}));
  EXPECT_EQ(plan.moves[1].roles, (std::vector<RoleSet>{{Role::L}}));  // x exactly 0.5
  EXPECT_EQ(plan.moves[2].roles, (std::vector<RoleSet>{{Role::R}}));
  EXPECT_EQ(plan.moves[0].line, "BT Bar → stereo");

  // The woofer does not count as a main speaker, so these two devices still get the one-speaker
  // reasoning.
  setSpeakers(*s, {dev("Solo", DeviceKind::mini, "Wired", 0.5, 2), dev("Sub", DeviceKind::woofer, "Wired", 0.5, 1)});
  EXPECT_EQ(s->arrangeProposal(L::automatic).reasoning, "One main speaker — stereo is the only honest layout.");
  EXPECT_EQ(s->arrangeProposal(L::stereo).reasoning, "Every main speaker carries the stereo pair; woofers take bass.");
  EXPECT_EQ(s->arrangeProposal(L::anchor).reasoning, "The strongest speaker anchors the voice; the rest flank it.");
}

TEST_F(StoreArrange, ApplyingResetsTrimsReleasesHandPlacedDevicesAndSaysWhatMoved) {
  auto s = groupStore({dev("Bar", DeviceKind::soundbar, "Wired", 0.5, 2), dev("Laptop", DeviceKind::laptop, "Built-in", 0.7, 2),
                       dev("Zzz", DeviceKind::mini, "Wired", 0.1, 1)});
  // Edits the list directly, without the store's own commands, so no undo step exists before the
  // arrangement.
  s->speakers.mutate([](std::vector<SpeakerDevice>& list) {
    list[0].chans[0].trim = -4;
    list[2].status = DeviceStatus::asleep;
    list[2].userPlaced = true;
    list[2].x = 0.9;
    list[2].y = 0.9;
  });
  s->applyArrange(s->arrangeProposal(AppStore::ArrangeLayout::automatic));
  EXPECT_EQ(device(*s, "Bar").chans[0].trim, 0);
  // The sleeping device gets no role and does not appear in the notice, yet its hand-placed mark
  // is cleared as well.
  EXPECT_FALSE(device(*s, "Zzz").userPlaced);
  EXPECT_EQ(s->lastNotice.get(), "Arranged: Bar → voice + bass · Laptop → right");
  // The whole arrangement is one undo step, however many devices it changes.
  EXPECT_EQ(s->undoStack->size(), 1u);
}

TEST_F(StoreArrange, OutputNumbersCountRoutedChannelsOverTheWholeList) {
  auto s = groupStore({});
  setSpeakers(*s, {makeSpeaker("two", {{Role::L}, {Role::R}}), makeSpeaker("none", {{}, {}}), makeSpeaker("one", {{}, {Role::C}})});
  // Numbers run through the routed channels in list order: "two" takes 1 and 2, "none" takes
  // nothing, and the second channel of "one" becomes 3. Its empty first channel uses up no number.
  EXPECT_EQ(s->outsRange("two"), "outs 1\u20132");
  EXPECT_FALSE(s->outsRange("none"));
  EXPECT_EQ(s->outsRange("one"), "out 3");
  EXPECT_FALSE(s->outsRange("zz"));
}

TEST_F(StoreArrange, SuggestedRoleReadsTheCalibrationRecord) {
  auto s = groupStore({});
  EXPECT_FALSE(s->suggestedRole("a"));
  std::string text = R"({"a": "C", "b": 3})";
  settings->setData("roles.suggested", Settings::Bytes(text.begin(), text.end()));
  EXPECT_EQ(s->suggestedRole("a"), "C");
  // The record is valid JSON, but a value that is not a string gives no suggestion.
  EXPECT_FALSE(s->suggestedRole("b"));
  EXPECT_FALSE(s->suggestedRole("c"));
  // Unreadable JSON counts as no record at all.
  settings->setData("roles.suggested", Settings::Bytes{'{', 'x'});
  EXPECT_FALSE(s->suggestedRole("a"));
  // The same text stored as a string is not read; the record must be stored as data bytes.
  settings->setString("roles.suggested", text);
  EXPECT_FALSE(s->suggestedRole("a"));
}

TEST_F(StorePlacement, RoleSlotsWithNudgesAroundTheListener) {
  auto s = groupStore({});
  // List order matters: a device placed earlier keeps the slot, and a later one with the same role
  // has to move.
  setSpeakers(*s, {makeSpeaker("sub", {{Role::SUB}}), makeSpeaker("l", {{Role::L}}), makeSpeaker("rear", {{Role::RL}, {Role::RR}}),
                   makeSpeaker("l2", {{Role::L}}), makeSpeaker("sub2", {{Role::SUB}}), makeSpeaker("idle", {{}})});
  s->autoPlace();
  EXPECT_EQ(pos(*s, "sub"), (StageLayout::Point{0.5, 0.56}));
  EXPECT_EQ(pos(*s, "l"), (StageLayout::Point{0.2, 0.34}));
  // Slots taken unchanged are compared exactly above; nudged ones are sums such as 0.34 + 0.14 =
  // 0.48 and need a small tolerance.
  EXPECT_NEAR(pos(*s, "l2").x, 0.2, 1e-12);
  EXPECT_NEAR(pos(*s, "l2").y, 0.48, 1e-12);
  // sub2 starts from the same (0.5, 0.56) as sub. Its y goes by 0.14 to 0.70 and 0.84, close to
  // the rear pair at 0.86, then stops at 0.88 while x moves by 0.24 to 0.74.
  EXPECT_NEAR(pos(*s, "sub2").x, 0.74, 1e-12);
  EXPECT_NEAR(pos(*s, "sub2").y, 0.88, 1e-12);
  EXPECT_EQ(pos(*s, "idle"), (StageLayout::Point{0.5, 0.5}));  // no roles: stays
  // Placing devices is not an edit the user can undo.
  EXPECT_TRUE(s->undoStack->empty());

  // Only the rear pair: (0.5, 0.86).
  setSpeakers(*s, {makeSpeaker("rear", {{Role::RL}, {Role::RR}})});
  s->autoPlace();
  EXPECT_EQ(pos(*s, "rear"), (StageLayout::Point{0.5, 0.86}));
}

TEST_F(StorePlacement, ATargetStillOverlappingAfterEightNudgesKeepsItsPlace) {
  auto s = groupStore({});
  // Hand-placed devices filling the back band so every nudge lands on another one.
  std::vector<SpeakerDevice> list;
  // Nine obstacles on the columns and rows a nudged bass speaker passes through. The capped y of
  // 0.88 is only 0.04 from the last row, so it overlaps too.
  for (double y : {0.56, 0.70, 0.84}) {
    for (double x : {0.26, 0.5, 0.74}) {
      auto d = makeSpeaker("p" + std::to_string(list.size()));
      d.x = x;
      d.y = y;
      // Hand-placed devices are not moved by autoPlace but still count as obstacles.
      d.userPlaced = true;
      list.push_back(d);
    }
  }
  list.push_back(makeSpeaker("sub", {{Role::SUB}}));
  setSpeakers(*s, list);
  s->autoPlace();
  // Nudges: y 0.70, 0.84, then 0.88 with x 0.74, 0.5, 0.74, … and it stops after the eighth.
  auto p = pos(*s, "sub");
  // The first two nudges use up y; the remaining six swap x between 0.74 and 0.5, so the eighth
  // ends at 0.5. The limit ends a search that would otherwise swap for ever.
  EXPECT_NEAR(p.y, 0.88, 1e-12);
  EXPECT_NEAR(p.x, 0.5, 1e-12);
}

TEST_F(StorePlacement, ADraggedDeviceStaysUntilAnArrangementReleasesIt) {
  auto s = groupStore({});
  setSpeakers(*s, {dev("A", DeviceKind::mini, "Wired", 0.3, 1), dev("B", DeviceKind::mini, "Wired", 0.7, 1)});
  s->toggleRole("A", 1, Role::L);
  s->setPosition("A", 0.99, 0.0);
  // Dragging is held to the same margins as the slots, x from 0.04 to 0.96 and y from 0.06 to
  // 0.94, so (0.99, 0.0) lands in the corner.
  EXPECT_EQ(pos(*s, "A"), (StageLayout::Point{0.96, 0.06}));
  EXPECT_TRUE(device(*s, "A").userPlaced);
  // Changing B's role places the devices again, and A must not be pulled back to its left slot.
  s->toggleRole("B", 1, Role::R);
  EXPECT_EQ(pos(*s, "A"), (StageLayout::Point{0.96, 0.06}));
  s->setPosition("A", -1, 2);
  EXPECT_EQ(pos(*s, "A"), (StageLayout::Point{0.04, 0.94}));
  s->applyArrange(s->arrangeProposal(AppStore::ArrangeLayout::stereo));
  EXPECT_FALSE(device(*s, "A").userPlaced);
  // At x = 0.04 device A is the left speaker, so once released it goes to the slot for L.
  EXPECT_EQ(pos(*s, "A"), (StageLayout::Point{0.2, 0.34}));
}

TEST_F(StorePlacement, DragsAndTheListenerPushCoalescedOnlyWithTheFreeLayout) {
  auto s = makeStore();
  setSpeakers(*s, {makeSpeaker("a", {{Role::L}})});
  engine->clearCalls();
  s->setPosition("a", 0.3, 0.3);
  s->listenerX.set(0.5);
  // Without the free layout, positions are only drawn and stored and have no influence on the
  // sound, so the engine is left alone.
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_EQ(settings->doubleValue("room.you.x"), 0.5);

  s->layoutFree.set(true);
  // Cleared after the switch, so calls caused by turning the free layout on are not counted.
  engine->clearCalls();
  s->listenerY.set(0.68);  // its current value: still written and pushed
  EXPECT_EQ(settings->doubleValue("room.you.y"), 0.68);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive"}));
  s->setPosition("a", 0.4, 0.3);
  s->roomWidthM.set(6);
  EXPECT_EQ(settings->doubleValue("room.width.m"), 6);
  // Three changes so far but only two live calls; the final apply has not come yet.
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "applyLive"}));
  // Moving the clock on by 60 ms lets the delayed apply run, once the changes have settled.
  loop.advance(0.06);
  EXPECT_EQ(engine->callNames().back(), "apply");
}

TEST_F(StorePlacement, SuggestionsAlignDelaysToTheDrawnDistances) {
  auto s = makeStore();
  // With a room one metre wide a stage unit is one metre, so coordinates can be read as distances
  // from the listener at the origin.
  s->roomWidthM.set(1.0);
  s->listenerX.set(0);
  s->listenerY.set(0);
  auto far = makeSpeaker("far", {{Role::L}});
  // Written straight to the device, since setPosition would hold it inside the stage. The
  // distances are chosen for round delays at 343 m/s.
  far.x = 3.43;
  far.y = 0;
  auto nearer = makeSpeaker("near", {{Role::R}});
  nearer.x = 0;
  nearer.y = 1.715;
  nearer.dsp.delay = 2;
  setSpeakers(*s, {far, nearer, makeSpeaker("idle", {{}})});
  auto rows = s->placementSuggestions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(rows[0].suggestedDelayMs, 0, 1e-9);
  // The nearer speaker waits for the farther one: (3.43 - 1.715) m / 343 m/s = 5 ms. The farthest
  // gets 0, and the device without roles gets no row.
  EXPECT_NEAR(rows[1].suggestedDelayMs, 5, 1e-9);
  EXPECT_NEAR(rows[1].distanceM, 1.715, 1e-12);
  // The delay in force now, reported beside the suggested one.
  EXPECT_EQ(rows[1].appliedMs, 2);

  engine->clearCalls();
  s->applyPlacementAlignment();
  EXPECT_NEAR(device(*s, "near").dsp.delay, 5, 1e-9);
  // The count includes the farthest speaker, although its delay stays at 0.
  EXPECT_EQ(s->lastNotice.get(), "Aligned 2 speakers to the drawn layout.");
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));
  EXPECT_EQ(s->undoStack->size(), 1u);

  // Far apart: capped at 30 ms.
  s->roomWidthM.set(10);
  // Ten metres make the difference 17.15 m, or 50 ms, which is cut to 30.
  EXPECT_EQ(s->placementSuggestions()[1].suggestedDelayMs, 30);

  // One routed device: nothing to align.
  setSpeakers(*s, {far});
  EXPECT_TRUE(s->placementSuggestions().empty());
  std::size_t notices = s->activityLog->size();
  s->applyPlacementAlignment();
  // With nothing to align the call is silent: not even a notice is logged.
  EXPECT_EQ(s->activityLog->size(), notices);

  // A microphone calibration in force refuses.
  setSpeakers(*s, {far, nearer});
  DeviceMeasurement calibrated;
  // Stamped with the test loop's clock, so the calibration counts as fresh.
  calibrated.calibratedAt = loop.wallNow();
  engine->script.measurement["near"] = calibrated;
  EXPECT_TRUE(s->micAlignmentActive());
  s->applyPlacementAlignment();
  EXPECT_EQ(s->lastNotice.get(),
            "Mic calibration already aligns the array — the drawn layout is advisory now. Re-run Calibrate after moving "
            "speakers instead.");
  // The list was refilled from the first copy, so 2 ms is its starting value and shows that the
  // refused call wrote nothing.
  EXPECT_EQ(device(*s, "near").dsp.delay, 2);
}

TEST_F(StorePlacement, ZonesAreListedZoneNodesThatAreNotThePrimaryAndAreSkippedByPlacement) {
  // The store polls the nodes it lists: on loopback at a port this process holds, nothing outside
  // the test is asked.
  NetNode::setHostsOverride(
      std::vector<NetNode::Entry>{NetNode::Entry("net:z", "127.0.0.1", "Zone", quietNodePort(), true),
                                  NetNode::Entry("net:n", "127.0.0.1", "Node", quietNodePort(), false)});
  auto s = makeStore();
  auto zone = makeSpeaker("net:z", {{Role::L}});
  zone.x = 0.9;
  zone.y = 0.9;
  // Copied while the device is still present; the last step changes only its status.
  auto lostZone = zone;
  setSpeakers(*s, {zone, makeSpeaker("net:n", {{Role::R}}), makeSpeaker("local", {{Role::C}})});
  // Both nodes are in the host list, but only the entry flagged as a zone counts.
  EXPECT_EQ(s->zoneIDs(), (AppStore::IdSet{"net:z"}));
  s->autoPlace();
  // The zone holds L and is not marked as hand-placed, yet it does not move to the left slot; the
  // plain node does go to the slot for R.
  EXPECT_EQ(pos(*s, "net:z"), (StageLayout::Point{0.9, 0.9}));
  EXPECT_EQ(pos(*s, "net:n"), (StageLayout::Point{0.8, 0.34}));
  lostZone.status = DeviceStatus::lost;
  setSpeakers(*s, {lostZone});
  // A lost device is no longer a zone, even though its host entry remains.
  EXPECT_TRUE(s->zoneIDs().empty());
}
