// Node membership settings: zones, jitter margins, forgetting and the whole-home switch.
#include "StoreFixture.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"

namespace {

// An empty name keeps the one that makeSpeaker gave. The connection text and latency are set to
// those of a Wi-Fi node, whatever makeSpeaker chose.
SpeakerDevice nodeSpeaker(const std::string& id, std::vector<RoleSet> chans, const std::string& name = "") {
  SpeakerDevice d = makeSpeaker(id, std::move(chans));
  if (!name.empty()) d.name = name;
  d.conn = "Wi-Fi node";
  d.lat = 176;
  return d;
}

// The entry points at a quiet port on this machine, so the node is in the list but does not
// answer. The zone flag is set before the upsert, so it is stored together with the rest.
void listNode(const std::string& uid, const std::string& name, bool zone = false) {
  NetNode::Entry e(uid, "127.0.0.1", name, quietNodePort());
  e.zone = zone;
  NetNode::upsert(e, true, false);
}

}  // namespace

class StoreNodeMembership : public StoreFixture {
 protected:
  std::string notice(const AppStore& s) { return s.lastNotice->value_or(""); }
  // Texts come in the order of the activity log, newest first, so index 0 is the last thing said.
  std::vector<std::string> notices(const AppStore& s) {
    std::vector<std::string> out;
    for (const auto& a : s.activityLog.get()) out.push_back(a.text);
    return out;
  }
};

TEST_F(StoreNodeMembership, WholeHomeRefusedInVideoModeWritesOffAndDoesNotRestart) {
  auto store = liveStore({makeSpeaker("usb:1", {RoleSet{Role::L}})});
  store->videoMode.initialise(true);
  engine->clearCalls();
  // The refusal happens inside the setter: the value springs back to off, off is what gets stored,
  // and two notices follow, first the reason and then the new state.
  store->wholeHome.set(true);
  EXPECT_FALSE(store->wholeHome.get());
  EXPECT_EQ(settings->boolValue("zones.wholehome"), false);
  const auto texts = notices(*store);
  ASSERT_GE(texts.size(), 2u);
  // Newest first.
  EXPECT_EQ(texts[1], "Whole-home step needs video mode off — the array keeps its own timing for the picture.");
  EXPECT_EQ(texts[0], "Whole-home step off — applies at the next start.");
  // A restart would show up as stop and start among the engine's calls, and it would interrupt the
  // film that video mode protects.
  for (const auto& name : engine->callNames()) EXPECT_TRUE(name != "stop" && name != "start") << name;
}

TEST_F(StoreNodeMembership, WholeHomeStepAndItsToasts) {
  auto store = makeStore();
  store->wholeHome.set(true);
  // The step comes from the zones that play. There are none, so it is 0 although the switch is on,
  // and the notice says +0 ms.
  EXPECT_EQ(store->wholeHomeStepMs(), 0);
  EXPECT_EQ(notice(*store), "Whole-home step +0 ms — applies at the next start.");
  EXPECT_EQ(settings->boolValue("zones.wholehome"), true);

  // Without a zone the step stays 0: a playing array is not restarted (every speaker would go
  // silent for a moment for nothing).
  auto live = liveStore({makeSpeaker("usb:1", {RoleSet{Role::L}})});
  engine->clearCalls();
  // The setting stored above is on, so the live store begins with it on and switching off comes
  // first as a real change.
  live->wholeHome.set(false);
  EXPECT_EQ(notice(*live), "Whole-home step off — no zone played, so the array keeps its timing.");
  live->wholeHome.set(true);
  EXPECT_EQ(notice(*live), "Whole-home step on — no zone plays, so the array keeps its timing.");
  for (const auto& name : engine->callNames()) EXPECT_TRUE(name != "stop" && name != "start") << name;
}

TEST_F(StoreNodeMembership, ZoneRefusalsAndNoOps) {
  auto store = makeStore();
  // The two names lie on either side of the length limit for notices. The one with 18 characters
  // is shown whole; the one with 19 is cut to its first 16 and an ellipsis.
  setSpeakers(*store, {nodeSpeaker("net:long", {RoleSet{}}, "Livingroomspeaker12"),
                       nodeSpeaker("net:short", {RoleSet{}}, "Livingroomspeaker1")});
  store->setZone("net:long", true);
  EXPECT_EQ(notice(*store), "Livingroomspeake… is not in the node list.");
  store->setZone("net:short", true);
  EXPECT_EQ(notice(*store), "Livingroomspeaker1 is not in the node list.");
  // No device has this id, so the notice falls back to the id itself without its "net:" prefix.
  store->setZone("net:ghostnode", true);
  EXPECT_EQ(notice(*store), "ghostnode is not in the node list.");

  listNode("net:plain", "Plain");
  const auto before = notices(*store).size();
  // The node is not a zone, so there is nothing to change and no notice is added.
  store->setZone("net:plain", false);
  EXPECT_EQ(notices(*store).size(), before);

  // A running task blocks zone and jitter changes alike, each with its own sentence.
  store->task.set(TaskKind::cal);
  store->setZone("net:plain", true);
  EXPECT_EQ(notice(*store), "Zone changes wait for the running task to finish.");
  store->setJitter("net:plain", 50);
  EXPECT_EQ(notice(*store), "Jitter margin changes wait for the running task to finish.");
}

// A zone plays the programme by itself, and this node has a single lane without a role. That lane
// gets both L and R, so that neither side of the sound is missing.
TEST_F(StoreNodeMembership, AOneChannelNodeBecomingAZonePlaysLeftAndRight) {
  listNode("net:kitchen", "Kitchen");
  auto store = makeStore();
  setSpeakers(*store, {nodeSpeaker("net:kitchen", {RoleSet{}}, "Kitchen")});
  store->setZone("net:kitchen", true);
  EXPECT_TRUE(NetNode::entry("net:kitchen")->zone);
  const auto& d = listedDevice(*store, "net:kitchen");
  EXPECT_EQ(d.chans[0].roles, (RoleSet{Role::L, Role::R}));
  EXPECT_NE(notice(*store).find("Kitchen is a zone — it plays "), std::string::npos);
  // Only the beginning and the end of the notice are compared. The delay in milliseconds between
  // them is a computed figure and stays free to change.
  EXPECT_EQ(store->lastNotice->value_or("").ends_with(
                "ms behind the array (light tier unless you pick 24-bit); music only, not for video."),
            true);

  store->setZone("net:kitchen", false);
  EXPECT_FALSE(NetNode::entry("net:kitchen")->zone);
  EXPECT_EQ(notice(*store), "Kitchen is back to an array member — it is timed with the array again.");
}

TEST_F(StoreNodeMembership, PlayingZoneChangeWaitsForVideoModeToEnd) {
  listNode("net:den", "Den");
  // The node has a role and the store is live, so changing its zone flag would touch sound that is
  // playing. That is what makes the change wait here.
  auto store = liveStore({nodeSpeaker("net:den", {RoleSet{Role::L}}, "Den")});
  store->videoMode.initialise(true);
  store->setZone("net:den", true);
  EXPECT_EQ(notice(*store),
            "Zone changes for a playing speaker wait for video mode to end — the film's sound would cut.");
  // The refusal must come before the node list is written, or the entry would say zone while the
  // speaker is still timed with the array.
  EXPECT_FALSE(NetNode::entry("net:den")->zone);
}

TEST_F(StoreNodeMembership, JitterMarginClampedInTheEngineReasonAndToastedWhenIdle) {
  listNode("net:den", "Den");
  auto store = liveStore({nodeSpeaker("net:den", {RoleSet{Role::L}}, "Den")});
  engine->clearCalls();
  // 900 is above the upper limit of 400. The engine is told the clamped figure in the reason text,
  // and an apply follows as the last call.
  store->setJitter("net:den", 900);
  bool told = false;
  for (const auto& c : engine->calls()) {
    if (c.name == "nodeJitterChanged") told = c.arg.find("margin set to 400 ms") != std::string::npos;
  }
  EXPECT_TRUE(told);
  EXPECT_EQ(engine->callNames().back(), "apply");

  // With the store stopped there is no stream to retime. The margin is still accepted, and a
  // notice says when it takes effect.
  auto idle = makeStore();
  setSpeakers(*idle, {nodeSpeaker("net:den", {RoleSet{}}, "Den")});
  idle->setJitter("net:den", 20);
  EXPECT_EQ(notice(*idle), "Den: jitter margin 20 ms — applies when it plays.");
  // No value means automatic. The figure after the bracket is computed, so only the start of the
  // sentence is compared.
  idle->setJitter("net:den", std::nullopt);
  EXPECT_EQ(notice(*idle).rfind("Den: jitter margin automatic (", 0), 0u);
}

TEST_F(StoreNodeMembership, ForgettingTheLastRoutedNodeStopsThePlayingArray) {
  listNode("net:den", "Den");
  auto store = liveStore({nodeSpeaker("net:den", {RoleSet{Role::L}}, "Den")});
  engine->clearCalls();
  // Den held the only role, so without it no speaker is left to play. The store then stops the
  // engine instead of running an array with no output.
  EXPECT_TRUE(store->nodeForget("net:den"));
  EXPECT_FALSE(NetNode::entry("net:den"));
  const auto names = engine->callNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "stop"), names.end());
  EXPECT_FALSE(store->live.get());
  EXPECT_EQ(notice(*store), "Den forgotten: it left the array and this computer’s list — pair it again to bring it "
                            "back.");
}

// Nodes forgotten for good let go of their senders (about 0.4 MB each); a node that is only lost
// (still listed, not answering) keeps its own, for it may come back.
TEST_F(StoreNodeMembership, ForgottenNodesLetGoOfTheirSendersALostOneKeepsIt) {
  auto store = makeStore();
  // Senders are counted for the whole process and other tests may have left some, so the checks
  // below use differences from this count instead of fixed numbers.
  const NetNodeSender::Held before = NetNodeSender::held();
  listNode("net:away", "Away");
  const auto away = NetNodeSender::forNode("net:away");
  // Weak pointers let the test watch the senders without keeping them alive. A shared pointer here
  // would hold all eight in memory and hide whether forgetting frees them.
  std::vector<std::weak_ptr<NetNodeSender>> gone;
  for (int i = 0; i < 8; ++i) {
    const std::string uid = "net:gone" + std::to_string(i);
    listNode(uid, "Gone " + std::to_string(i));
    gone.push_back(NetNodeSender::forNode(uid));  // as the engine made it when the node played
  }
  // Nine more than before: the eight that are about to be forgotten and the one for net:away.
  EXPECT_EQ(NetNodeSender::held().registered, before.registered + 9);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(store->nodeForget("net:gone" + std::to_string(i)));
  const NetNodeSender::Held after = NetNodeSender::held();
  EXPECT_EQ(after.registered, before.registered + 1);
  // Leaving the register is not enough. A sender could still linger as forgotten, so this count
  // must be 0 and the weak pointers must have expired.
  EXPECT_EQ(after.forgotten, 0u);
  for (const auto& sender : gone) EXPECT_TRUE(sender.expired());
  // The same object is expected, not a new one under the same id, so a node that comes back
  // carries on with its old sender.
  EXPECT_EQ(NetNodeSender::existing("net:away"), away);
  // net:away was kept on purpose, so it is let go by hand and does not stay registered for later
  // tests.
  NetNodeSender::forget("net:away");
}

// A forgotten node loses its roles: the notice of the hello that pairs it again says it is back
// unrouted, once, and not when it has a role again by then.
TEST_F(StoreNodeMembership, AForgottenNodePairedAgainIsToldItIsBackUnrouted) {
  const std::string note = " It is back unrouted: give it a role in Tune to play it in the array.";
  listNode("net:den", "Den");
  auto store = liveStore({nodeSpeaker("net:den", {RoleSet{Role::L}}, "Den")});
  EXPECT_EQ(store->helloNoticeNote("net:den"), "") << "never forgotten";
  ASSERT_TRUE(store->nodeForget("net:den"));
  // The prefix is written in capitals to show that the id is matched without regard to case.
  // Reading the note also uses it up, so the next call returns nothing.
  EXPECT_EQ(store->helloNoticeNote("NET:den"), note);
  EXPECT_EQ(store->helloNoticeNote("net:den"), "") << "said twice";

  listNode("net:den", "Den");
  ASSERT_TRUE(store->nodeForget("net:den"));
  // The device gets a role after the forgetting and before the hello. The note would now be wrong,
  // so it must depend on the roles at the time of the hello and not only on the forgetting.
  setSpeakers(*store, {nodeSpeaker("net:den", {RoleSet{Role::R}}, "Den")});
  EXPECT_EQ(store->helloNoticeNote("net:den"), "") << "routed again before its hello";
}

TEST_F(StoreNodeMembership, SentencesForAnUnanswerningNode) {
  listNode("net:den", "Den", true);
  auto store = makeStore();
  // Both sentences have to work for a node that has not answered. Only their openings are
  // compared, since the rest depends on timing figures.
  EXPECT_EQ(store->zoneSentence("net:den").rfind("Plays the same programme ", 0), 0u);
  EXPECT_EQ(store->jitterSentence("net:den").rfind("Automatic: ", 0), 0u);
}
