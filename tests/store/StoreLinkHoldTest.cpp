// Link-budget holds: the check of a joining node against what the other streams use, its
// notices, admitting and dismissing a held node, the held list, the planned tiers, the budget
// line, the grade of a held node and the stored holds.
#include <gtest/gtest.h>

#include "LinkStoreFixture.hpp"
#include "store/Persistence.hpp"

namespace {

using NetNode::Tier;
using Codes = AppStore::RoleCodes;

// A node whose stream finds no room at all gets this ending. kCutTail is for a node that a lighter
// stream would fit if its upper lanes were not routed, so unrouting them is offered there as one
// more way out.
const std::string kWaitTail = " Free a speaker, or raise the limit in Engineer \u2014 then use it from the Scenes menu.";
const std::string kCutTail =
    " Unroute those lanes, free a speaker, or raise the limit in Engineer \u2014 then use it from the Scenes menu.";

// The first `routed` of the `of` lanes get one role each, in the order of the table, and the rest
// stay empty: routedLanes(3, 6) gives L, R, C and three empty lanes. The table has six roles, so
// `routed` must not exceed 6.
std::vector<RoleSet> routedLanes(int routed, int of) {
  const Role roles[] = {Role::L, Role::R, Role::C, Role::SUB, Role::RL, Role::RR};
  std::vector<RoleSet> chans;
  for (int i = 0; i < of; ++i) chans.push_back(i < routed ? RoleSet{roles[i]} : RoleSet{});
  return chans;
}

}  // namespace

class StoreLinkHold : public LinkStoreFixture {};

// With 27.0 of 30.0 Mbps in use, 3.0 is left. The 2-channel tier takes 1.8432 and fits, the node's
// 6-channel offer does not, so the outcome hangs on whether a lane above 2 has a role.
TEST_F(StoreLinkHold, LighterStreamThatCutsRoutedLanesIsHeldOnlyWhenLanesAreCut) {
  auto store = makeStore();
  answerNodes({{"net:six", "Six", "mode=2 ch=6 dup=0"}});
  store->live.set(true);
  sending(kOthers27);

  struct Case {
    int routed;
    bool held;
    std::string notice;
  };
  const std::string head = "Six is waiting: this computer\u2019s Wi-Fi is nearly full at 27.0 of 30.0 Mbps; only a "
                           "lighter 2-channel stream fits, and ";
  // The first two rows also cover the plural and the singular wording. The fitting row must come
  // last: the rows before it leave an entry for net:six, and only then does the check that the
  // entry is gone prove a removal.
  const Case cases[] = {
      {6, true, head + "its lanes 3, 4, 5, 6 are routed \u2014 they would go silent." + kCutTail},
      {3, true, head + "its lane 3 is routed \u2014 it would go silent." + kCutTail},
      {2, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routed);
    SpeakerDevice d = nodeSpeaker("net:six", "Six", routedLanes(c.routed, 6));
    // The codes are taken before the call, because holding moves the roles out of the device into
    // linkHold and leaves nothing on it to compare with.
    const Codes before = AppStore::roleCodes(d);
    // Without this reset the notice of the previous held row would still stand when the fitting
    // row expects none.
    store->lastNotice.set(std::nullopt);
    EXPECT_EQ(store->holdForLink(d, {}), c.held);
    if (c.held) {
      EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(c.notice));
      EXPECT_EQ(store->linkHold->at("net:six"), before);
      EXPECT_FALSE(d.isRouted());
      EXPECT_EQ(d.status, DeviceStatus::ready);
    } else {
      // Fitting removes an earlier hold and leaves the device as it was.
      EXPECT_EQ(store->linkHold->count("net:six"), 0u);
      EXPECT_EQ(AppStore::roleCodes(d), before);
      EXPECT_EQ(store->lastNotice.get(), std::nullopt);
    }
  }
}

TEST_F(StoreLinkHold, RefusedNodeNoticeLiveAndStopped) {
  auto store = makeStore();
  answerNodes({{"net:a", "A", "mode=2 ch=2 dup=0"}, {"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});

  // Live: the streams being sent.
  store->live.set(true);
  // 29.0304 in use plus 1.8432 for Kitchen is 30.8736, above 30.0. No lighter stream fits either,
  // so the notice names the need instead of any lanes.
  sending(kOthers29);
  SpeakerDevice kitchen = nodeSpeaker("net:kitchen", "Kitchen", routedLanes(2, 2));
  EXPECT_TRUE(store->holdForLink(kitchen, {}));
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Kitchen is waiting: this computer\u2019s Wi-Fi is full at 29.0 of 30.0 Mbps, "
                                       "and it needs 1.8 Mbps." +
                                       kWaitTail));

  // Stopped: what the routed nodes would use; "would be".
  NetNode::clearSentTiers();
  store->live.set(false);
  // With live off the use comes from the routed nodes in the speaker list. A's 1.8432 and
  // Kitchen's 1.8432 make 3.6864, above 3.0, while either one alone would fit.
  NetNode::setLinkBudgetOverride(3.0);
  setSpeakers(*store, {nodeSpeaker("net:a", "A", routedLanes(2, 2))});
  // The hold above emptied Kitchen's lanes, so a routed copy is built again. The emptied one would
  // pass unchecked and the test would say nothing about the budget.
  kitchen = nodeSpeaker("net:kitchen", "Kitchen", routedLanes(2, 2));
  EXPECT_TRUE(store->holdForLink(kitchen, {}));
  EXPECT_EQ(store->lastNotice.get(),
            std::optional<std::string>("Kitchen is waiting: this computer\u2019s Wi-Fi would be full at 1.8 of 3.0 "
                                       "Mbps, and it needs 1.8 Mbps." +
                                       kWaitTail));

  // The use exactly at the budget fits, and so does a node counted only as a further routed id.
  NetNode::setLinkBudgetOverride(Tier{2, false, false}.mbps() * 2);
  kitchen = nodeSpeaker("net:kitchen", "Kitchen", routedLanes(2, 2));
  EXPECT_FALSE(store->holdForLink(kitchen, {}));
  EXPECT_TRUE(kitchen.isRouted());
  // An empty speaker list leaves the use to the ids in the second argument. With net:a the sum
  // reaches the limit exactly and fits; net:b on top of that takes it over.
  setSpeakers(*store, {});
  EXPECT_FALSE(store->holdForLink(kitchen, {"net:a"}));
  EXPECT_TRUE(store->holdForLink(kitchen, {"net:a", "net:b"}));
}

TEST_F(StoreLinkHold, LocalPrimaryAndUnroutedDevicesAreNeverChecked) {
  auto store = makeStore();
  answerNodes({{"net:twk-node", "Pi node", "mode=2"}, {"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});
  store->live.set(true);
  sending(kOthers29);
  // A budget of 1.0 is below even one 2-channel stream of 1.8432, so a routed device that did go
  // through the check would be held.
  NetNode::setLinkBudgetOverride(1.0);

  SpeakerDevice local = makeSpeaker("usb:a", routedLanes(2, 2));
  // The id differs in letter case from the one that answered, so the primary has to be recognised
  // whatever the case.
  SpeakerDevice primary = nodeSpeaker("net:TWK-Node", "Pi node", routedLanes(2, 2));
  EXPECT_FALSE(store->holdForLink(local, {}));
  EXPECT_FALSE(store->holdForLink(primary, {}));
  EXPECT_TRUE(primary.isRouted());

  // An unrouted device asks for no stream, and its entry stays. This differs from a routed node
  // that fits, whose entry is removed: removing it here would lose the roles that are waiting to
  // be given back.
  store->linkHold.set({{"net:kitchen", {{"L"}, {}}}});
  SpeakerDevice unrouted = nodeSpeaker("net:kitchen", "Kitchen", routedLanes(0, 2));
  EXPECT_FALSE(store->holdForLink(unrouted, {}));
  EXPECT_EQ(store->linkHold->at("net:kitchen"), (Codes{{"L"}, {}}));
  EXPECT_TRUE(store->activityLog->empty());
}

// While a node is held its roles are kept in linkHold and its listed device has none. linkAdmit
// tries those roles against the budget: they go back to the device if they fit and return to the
// hold if they do not. linkDismiss drops them without a check.
TEST_F(StoreLinkHold, AdmitAndDismiss) {
  auto store = makeStore();
  answerNodes({{"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});
  store->live.set(true);
  sending(kOthers29);
  SpeakerDevice kitchen = nodeSpeaker("net:kitchen", "Kitchen", routedLanes(0, 2));
  setSpeakers(*store, {kitchen});

  // Held lists that are all empty: the entry goes, nothing else changes.
  store->linkHold.set({{"net:kitchen", {{}, {}}}});
  store->linkAdmit("net:kitchen");
  EXPECT_TRUE(store->linkHold->empty());
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Kitchen had no roles before; assign some to hear it."));

  // Still does not fit: held again, the notice repeats, the listed device keeps its empty roles.
  store->linkHold.set({{"net:kitchen", {{"L"}, {"R", "bogus"}}}});
  const auto rows = store->activityLog->size();
  store->linkAdmit("net:kitchen");
  // The second call has the same outcome and the same text, yet it adds its own row: repeated
  // notices are not merged, so each try gets an answer.
  store->linkAdmit("net:kitchen");
  EXPECT_EQ(store->activityLog->size(), rows + 2);
  EXPECT_NE(store->lastNotice.get()->find("Kitchen is waiting: "), std::string::npos);
  EXPECT_EQ(store->linkHold->at("net:kitchen"), (Codes{{"L"}, {"R"}}));
  EXPECT_FALSE(listedDevice(*store, "net:kitchen").isRouted());
  EXPECT_EQ(store->linkHeldIDs(), (AppStore::IdSet{"net:kitchen"}));
  ASSERT_EQ(store->linkHeld().size(), 1u);

  // Fits once the others stop: roles back, status, saved, entry gone.
  NetNode::clearSentTiers();
  // With no streams being sent the others use nothing, and 1.8432 fits easily into 30.0.
  store->linkAdmit("net:kitchen");
  EXPECT_TRUE(store->linkHold->empty());
  const SpeakerDevice& admitted = listedDevice(*store, "net:kitchen");
  EXPECT_EQ(AppStore::roleCodes(admitted), (Codes{{"L"}, {"R"}}));
  EXPECT_EQ(admitted.status, DeviceStatus::connected);
  EXPECT_EQ(AppStore::roleCodes(restored(admitted)), (Codes{{"L"}, {"R"}}));

  // Dismissing forgets the hold and saves the listed device as it is (empty roles); an id
  // without an entry only saves.
  setSpeakers(*store, {kitchen});
  store->linkHold.set({{"net:kitchen", {{"L"}, {}}}});
  store->linkDismiss("net:kitchen");
  EXPECT_TRUE(store->linkHold->empty());
  // Two empty lanes here mean that the L and R saved by the admission were overwritten. If
  // dismissing did not save, the old roles would come back when the device is next restored.
  EXPECT_EQ(AppStore::roleCodes(restored(kitchen)), (Codes{{}, {}}));
  store->linkAdmit("net:kitchen");  // no entry: nothing
  EXPECT_FALSE(listedDevice(*store, "net:kitchen").isRouted());
}

TEST_F(StoreLinkHold, HeldListLeavesOutLostAndRoutedDevices) {
  auto store = makeStore();
  SpeakerDevice held = nodeSpeaker("net:a", "A", routedLanes(0, 2));
  SpeakerDevice lost = nodeSpeaker("net:b", "B", routedLanes(0, 2));
  lost.status = DeviceStatus::lost;
  SpeakerDevice routed = nodeSpeaker("net:c", "C", routedLanes(1, 2));
  setSpeakers(*store, {held, lost, routed});
  EXPECT_TRUE(store->linkHeldIDs().empty());
  // An entry alone does not make a node held. The device must also be listed, not lost and without
  // roles, so of these four entries net:b, net:c and net:gone drop out for one reason each.
  store->linkHold.set({{"net:a", {{"L"}}}, {"net:b", {{"L"}}}, {"net:c", {{"L"}}}, {"net:gone", {{"L"}}}});
  EXPECT_EQ(store->linkHeldIDs(), (AppStore::IdSet{"net:a"}));
  ASSERT_EQ(store->linkHeld().size(), 1u);
  EXPECT_EQ(store->linkHeld()[0].id, "net:a");
}

TEST_F(StoreLinkHold, PlannedTiersUseTheOfferWithoutTheZoneRule) {
  auto store = makeStore();
  answerNodes({{"net:zone", "Zone", "mode=2 ch=6", true}, {"net:plain", "Plain", "mode=2 ch=2 dup=0"}});
  // Only one of the zone's six lanes has a role, yet the plan counts the full 6-channel offer of
  // 9.8304 Mbps. Neither the zone flag nor the empty lanes make it lighter.
  setSpeakers(*store, {nodeSpeaker("net:zone", "Zone", routedLanes(1, 6)),
                       nodeSpeaker("net:plain", "Plain", routedLanes(0, 2))});
  auto tiers = store->linkPlannedTiers();
  EXPECT_EQ(tiers, (std::map<std::string, Tier>{{"net:zone", Tier{6, false, true}}}));
  // The first argument leaves one node out of the plan, so that a node can be weighed against what
  // the others use without counting itself.
  EXPECT_TRUE(store->linkPlannedTiers("net:zone").empty());
  // Ids in the second argument count as routed even when their listed device has no roles.
  // net:plain adds 1.8432 this way, for a sum of 11.6736.
  tiers = store->linkPlannedTiers(std::nullopt, {"net:plain"});
  EXPECT_EQ(tiers.at("net:plain"), (Tier{2, false, false}));
  EXPECT_DOUBLE_EQ(store->linkPlannedMbps(std::nullopt, {"net:plain"}), 9.8304 + 1.8432);

  // The budget line: planned while stopped, the streams sent while live.
  EXPECT_EQ(store->linkBudgetText(), "link 9.8 of 30.0 Mbps");
  store->live.set(true);
  // The text rounds to one decimal, so 11.6736 reads as 11.7. net:plain still has no roles in the
  // list; it counts here because its stream is among those sent.
  sending({{"net:zone", Tier{6, false, true}}, {"net:plain", Tier{2, false, false}}});
  EXPECT_EQ(store->linkBudgetText(), "link 11.7 of 30.0 Mbps");
}

TEST_F(StoreLinkHold, UnlistedPrimaryIsPlannedFirst) {
  auto store = makeStore();
  answerNodes({{"net:twk-node", "Pi node", "mode=2"}, {"net:a", "A", "mode=2 ch=2 dup=0"}});
  // The primary is missing from this list and is planned all the same, so its share of the link is
  // not forgotten.
  setSpeakers(*store, {nodeSpeaker("net:a", "A", routedLanes(2, 2))});
  EXPECT_EQ(store->linkPlannedTiers().count("net:twk-node"), 1u);
  // Hidden by the user, or listed: not planned.
  store->excludedDevices.set({"net:twk-node"});
  EXPECT_EQ(store->linkPlannedTiers().count("net:twk-node"), 0u);
  store->excludedDevices.set({});
  // Once listed, the primary counts by its own lanes like another node, and both are empty here.
  setSpeakers(*store, {nodeSpeaker("net:a", "A", routedLanes(2, 2)), nodeSpeaker("net:twk-node", "Pi", routedLanes(0, 2))});
  EXPECT_EQ(store->linkPlannedTiers().count("net:twk-node"), 0u);
}

TEST_F(StoreLinkHold, HeldNodeGradeReadsTheHoldNumbers) {
  auto store = makeStore();
  answerNodes({{"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});
  store->live.set(true);
  sending(kOthers29);
  setSpeakers(*store, {nodeSpeaker("net:kitchen", "Kitchen", routedLanes(0, 2))});
  // The listed device has no roles, so the numbers can only come from this entry: the use of the
  // others, the budget, and the need of the stream the held roles would ask for.
  store->linkHold.set({{"net:kitchen", {{"L"}, {"R"}}}});
  const auto numbers = store->linkHoldNumbers("net:kitchen");
  EXPECT_NEAR(numbers.usedMbps, 29.0304, 1e-9);
  EXPECT_EQ(numbers.budgetMbps, 30.0);
  EXPECT_EQ(numbers.needMbps, (Tier{2, false, false}.mbps()));
  // The node is refused outright, and lanes are named only where a lighter stream would cut them.
  EXPECT_TRUE(numbers.cutLanes.empty());
  const auto grade = store->grade(listedDevice(*store, "net:kitchen"));
  EXPECT_EQ(grade.label, "held \u00b7 link budget");
  // rfind with position 0 tests the start of the text, so the advice after the dash may be
  // reworded without breaking this.
  EXPECT_EQ(grade.reason.rfind("This computer\u2019s Wi-Fi is full at 29.0 of 30.0 Mbps and this speaker needs 1.8 "
                               "Mbps \u2014 ", 0),
            0u)
      << grade.reason;
}

TEST_F(StoreLinkHold, HoldsPersistAndUnconfiguredNodesAreDropped) {
  answerNodes({{"net:kitchen", "Kitchen", "mode=2 ch=2 dup=0"}});
  {
    auto store = makeStore();
    store->linkHold.set({{"net:kitchen", {{"R", "L"}, {}}}, {"net:gone", {{"C"}}}});
    // Setting an empty map removes the key instead of storing an empty value. A map with entries
    // is stored first so that there is something to remove.
    store->linkHold.set({});
    EXPECT_FALSE(settings->contains("link.hold"));
    store->linkHold.set({{"net:kitchen", {{"R", "L"}, {}}}, {"net:gone", {{"C"}}}});
  }
  auto store = makeStore();
  // R, L comes back as L, R because the order inside a lane is not kept. net:gone is left out
  // because no node with that id is configured.
  EXPECT_EQ(store->linkHold.get(), (AppStore::RoleCodesMap{{"net:kitchen", {{"L", "R"}, {}}}}));
  // Nothing is written back by the reading.
  auto stored = AppStore::decodeRoleCodesMap(*settings->dataValue("link.hold"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->count("net:gone"), 1u);

  // Data that does not decode reads as no holds.
  const std::string junk = R"({"net:kitchen": [["L"], 3]})";
  settings->setData("link.hold", AppStore::Bytes(junk.begin(), junk.end()));
  EXPECT_TRUE(makeStore()->linkHold->empty());
}

// Lane numbers count from 1, and a lighter stream of two channels carries lanes 1 and 2. Routed
// lanes 4, 1, 3, 2 therefore lose 3 and 4, given in rising order whatever the input order. A
// refusal reports no cut lanes, because then the whole node waits.
TEST(NodeAdmission, LanesCut) {
  using NetNode::Admission;
  struct Case {
    Admission verdict;
    std::vector<int> routed;
    std::vector<int> cut;
  };
  const Case cases[] = {
      {Admission::lighter({2, false, false}), {4, 1, 3, 2}, {3, 4}},
      {Admission::lighter({2, false, false}), {1, 2}, {}},
      {Admission::full({6, true, true}), {1, 2, 3, 4}, {}},
      {Admission::refused(), {3}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AppStore::lanesCut(c.verdict, c.routed), c.cut);
}
