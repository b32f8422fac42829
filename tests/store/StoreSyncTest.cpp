// Sync tracking and its automatic arming, and the routed-node facts.
#include "StoreFixture.hpp"
#include "AnsweringNodes.hpp"

namespace {

constexpr char kArmed[] =
    "Bluetooth-class link in the array — closed-loop tracking armed (the mic is what holds it in sync).";
constexpr char kStandsDown[] =
    "No Bluetooth-class members — tracking stands down; clock discipline and calibration hold sync.";

// Puts the given roles on the speaker's only channel; the default leaves it unrouted until a test
// calls toggleRole with channel 1.
SpeakerDevice bluetooth(const std::string& id, RoleSet roles = {}) {
  SpeakerDevice d = makeSpeaker(id, {roles});
  d.conn = "Bluetooth";
  d.lat = 34;
  return d;
}

// Keeps the log's own order, newest first, so it suits counting and searching but not checks of
// sequence.
std::vector<std::string> toastTexts(const AppStore& store) {
  std::vector<std::string> texts;
  for (const auto& a : store.activityLog.get()) texts.push_back(a.text);
  return texts;
}

}  // namespace

class StoreSync : public StoreFixture {
 protected:
  // A test must call this setup before it makes a store, because the store takes its starting
  // values from these keys. Both are stored explicitly, so the tests don't lean on the defaults.
  void SetUp() override {
    StoreFixture::SetUp();
    settings->remove("sync.autoarm");
    settings->setBool("syncTracking", false);
    settings->setBool("sync.autoarm", true);
  }
};

TEST_F(StoreSync, AutoArmFollowsRoutedBluetoothWithItsNotices) {
  auto store = makeStore();
  setSpeakers(*store, {bluetooth("bt:1"), makeSpeaker("usb:1", {RoleSet{Role::L}})});
  ASSERT_FALSE(store->syncTracking.get());
  engine->clearCalls();

  store->toggleRole("bt:1", 1, Role::R);
  EXPECT_TRUE(store->syncTracking.get());
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kArmed));
  EXPECT_EQ(settings->boolValue("syncTracking"), true);
  EXPECT_FALSE(store->autoArmTransition.get());

  // Already armed: a second Bluetooth route says nothing.
  auto before = toastTexts(*store).size();
  // setSpeakers replaces the whole list, so bt:1 is handed back as the store now holds it, with
  // its R role. A fresh bluetooth("bt:1") would be unrouted and the next steps would mean
  // something else.
  setSpeakers(*store, {store->speakers.get()[0], bluetooth("bt:2"), makeSpeaker("usb:1", {RoleSet{Role::L}})});
  store->toggleRole("bt:2", 1, Role::C);
  EXPECT_EQ(toastTexts(*store).size(), before);

  // Toggling the same role again takes it off. bt:2 on C still needs tracking, so it stands down
  // only when the second toggle removes the last Bluetooth route.
  store->toggleRole("bt:1", 1, Role::R);
  EXPECT_TRUE(store->syncTracking.get());
  store->toggleRole("bt:2", 1, Role::C);
  EXPECT_FALSE(store->syncTracking.get());
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kStandsDown));
}

TEST_F(StoreSync, HandSwitchAppliesAtOnceWithoutNoticeOrLaterApply) {
  auto store = liveStore({makeSpeaker("usb:1", {RoleSet{Role::L}})});
  // Auto-arm goes off before the calls are cleared, so the list below holds only what the hand
  // switch sends.
  store->syncAutoArm.set(false);
  engine->clearCalls();
  const auto before = toastTexts(*store).size();
  store->syncTracking.set(true);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));
  ASSERT_TRUE(engine->calls().back().state);
  EXPECT_TRUE(engine->calls().back().state->syncTracking);
  EXPECT_EQ(toastTexts(*store).size(), before);
  EXPECT_EQ(settings->boolValue("syncTracking"), true);
  EXPECT_EQ(settings->boolValue("sync.autoarm"), false);
  // Gives a delayed apply the chance to fire; the call list must stay at the two made at once.
  loop.advance(1.0);
  loop.drain();
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  // Setting the same value again does nothing.
  engine->clearCalls();
  store->syncTracking.set(true);
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(StoreSync, TurningAutoArmOnArmsForARoutedBluetoothSpeaker) {
  settings->setBool("sync.autoarm", false);
  auto store = makeStore();
  setSpeakers(*store, {bluetooth("bt:1", RoleSet{Role::L})});
  ASSERT_FALSE(store->syncTracking.get());
  // The speaker was already routed while auto-arm was off, so the switch itself must look at the
  // present routing instead of waiting for the next change of role.
  store->syncAutoArm.set(true);
  EXPECT_TRUE(store->syncTracking.get());
  EXPECT_EQ(settings->boolValue("sync.autoarm"), true);
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kArmed));
}

TEST_F(StoreSync, RoutedNodeFacts) {
  auto store = makeStore();
  // A steering node is no best-effort member; lost and unrouted nodes do not play.
  std::vector<SpeakerDevice> list{netNode("net:lost", RoleSet{Role::L}, DeviceStatus::lost),
                                  netNode("net:idle", RoleSet{})};
  // Ten nodes play but eight UIDs come back. The lost and idle nodes stand first in the list, so
  // taking the first eight before filtering would leave only n0 to n5, six in all.
  for (int i = 0; i < 10; ++i) list.push_back(netNode("net:n" + std::to_string(i), RoleSet{Role::R}));
  setSpeakers(*store, list);
  EXPECT_FALSE(store->bestEffortMemberRouted());
  EXPECT_TRUE(store->nodeMemberRouted());
  const auto uids = store->playingNodeUIDs();
  ASSERT_EQ(uids.size(), 8u);
  EXPECT_EQ(std::count(uids.begin(), uids.end(), "net:lost"), 0);
  EXPECT_EQ(std::count(uids.begin(), uids.end(), "net:idle"), 0);
  EXPECT_EQ(store->playingNodeProbes().size(), 8u);
  // Not live: no deadline text.
  EXPECT_EQ(store->nodeDeadlineText(), std::nullopt);

  // The lost node keeps its L role, yet a role alone doesn't make it a routed member.
  setSpeakers(*store, {netNode("net:lost", RoleSet{Role::L}, DeviceStatus::lost)});
  EXPECT_FALSE(store->nodeMemberRouted());
  EXPECT_TRUE(store->playingNodeUIDs().empty());
}

TEST_F(StoreSync, FirstAutomaticDisarmKeepsAutoArmingForTheNextLaunch) {
  // With neither key stored, tracking starts from its default, and the stand-down notice below
  // shows that the first refresh had something to disarm.
  settings->remove("syncTracking");
  settings->remove("sync.autoarm");
  {
    auto store = makeStore();
    ASSERT_TRUE(store->syncAutoArm.get());
    discovery->tapIsPresent = true;
    store->refreshDevices();
    loop.drain();
    EXPECT_FALSE(store->syncTracking.get());
    const auto texts = toastTexts(*store);
    EXPECT_NE(std::find(texts.begin(), texts.end(), kStandsDown), texts.end());
  }
  // The first store is gone by now, so only the settings carry over. An automatic disarm must not
  // be stored as if the user had given up auto-arming.
  auto next = makeStore();
  EXPECT_TRUE(next->syncAutoArm.get());
  EXPECT_FALSE(next->syncTracking.get());
}

TEST_F(StoreSync, DeadlineTextTakesTheLargestErrorWhileEveryPlayingNodeIsLocked) {
  AnsweringNodes nodes;
  std::vector<NetNode::Entry> entries;
  // Size counts, not sign: 700 from -700 beats 300, so the text reads ±700 µs.
  nodes.add(entries, "net:a", "mode=2 derr_us=-700 fill_ms=150 ch=2");
  nodes.add(entries, "net:b", "mode=2 derr_us=300 fill_ms=150 ch=2");
  NetNode::setHostsOverride(entries);
  nodes.poll(entries);
  auto store = liveStore({netNode("net:a", RoleSet{Role::L}), netNode("net:b", RoleSet{Role::R})});
  nodes.poll(entries);
  EXPECT_EQ(store->nodeDeadlineText(), std::optional<std::string>("±700 µs"));

  // The second responder belongs to net:b. Once it reports another mode the text disappears,
  // although net:a still reports its -700.
  nodes.responders[1]->setReply("mode=1 derr_us=0 fill_ms=20 ch=2");
  nodes.poll(entries);
  EXPECT_EQ(store->nodeDeadlineText(), std::nullopt);
}
