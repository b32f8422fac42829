// The store's lifecycle checks over answering stand-in nodes and real node senders: address
// moves and whether the stream followed, the sync lock under video mode, delivery holes and
// the room-health sample.
#include <algorithm>
#include <chrono>

#include "StoreFixture.hpp"
#include "model/EventLog.hpp"
#include "nodes/LoopbackStreamNode.hpp"  // tests/nodes
#include "nodes/send/Sender.hpp"
#include "nodes/health/RoomHealthRecorder.hpp"
#include "support/TempDir.hpp"
#include "support/Waiting.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

namespace {

constexpr char kLocked[] = "mode=2 derr_us=-40 fill_ms=150 ch=2";
constexpr char kSteering[] = "mode=1 derr_us=0 fill_ms=23 ch=2";

// A network node's speaker named name, one channel with the roles given.
SpeakerDevice nodeSpeaker(const std::string& uid, const std::string& name, RoleSet roles,
                          DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d = makeSpeaker(uid, {roles}, DeviceKind::portable, status);
  d.name = name;
  d.conn = "Wi-Fi node";
  d.lat = 176;
  return d;
}

SpeakerDevice wiredSpeaker(const std::string& id, RoleSet roles) {
  SpeakerDevice d = makeSpeaker(id, {roles});
  d.conn = "USB";
  d.lat = 12;
  return d;
}

void poll(const std::string& uid) {
  auto probe = NetNodeProbe::forNode(uid);
  probe->kick();
  probe->waitForPolls();
}

}  // namespace

class StoreLifecycleChecks : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    log = std::make_shared<EventLog>(logDir.path(), EventLog::kStandardCapBytes);
    EventLog::setShared(log);
    // The process's one record starts empty for each test: each test's manual clock starts at 0.
    RoomHealth::Recorder::shared().clear();
  }

  void TearDown() override {
    for (const auto& sender : senders) sender->stop();
    EventLog::setShared(nullptr);
    log->flush();
    StoreFixture::TearDown();
  }

  // Lists the nodes, each (uid, name, host, zone), on the port of one answering stand-in.
  NodeStatusResponder& answering(const std::vector<std::tuple<std::string, std::string, std::string, bool>>& nodes,
                                 const std::string& reply) {
    responders.push_back(std::make_unique<NodeStatusResponder>());
    responders.back()->setReply(reply);
    std::vector<NetNode::Entry> entries;
    for (const auto& [uid, name, host, zone] : nodes) {
      entries.emplace_back(uid, host, name, responders.back()->statPort(), zone);
    }
    NetNode::setHostsOverride(entries);
    return *responders.back();
  }

  // A real sender streaming two lanes for the node; returns once it aims somewhere.
  void startSender(const std::string& uid) {
    senders.push_back(NetNodeSender::forNode(uid));
    senders.back()->start(uid, 2);
    ASSERT_TRUE(waitFor([&] { return NetNodeSender::streamAddress(uid).has_value(); }));
  }

  // Waits for the polls the store's device refresh started, so that every later reply is
  // one the test asked for.
  static void settle() {
    for (const auto& probe : NetNodeProbe::configured()) probe->waitForPolls();
  }

  std::vector<LifeEvent> events(const std::string& kind) const {
    std::vector<LifeEvent> out;
    for (const auto& e : log->tail(EventLog::kRingCapacity)) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }

  // A stand-in node "Den" listed at a literal loopback address (a stream cannot follow an adopted
  // one); returns its port.
  uint16_t standInAtLiteralAddress() {
    standIns.push_back(std::make_unique<LoopbackStreamNode>(LoopbackStreamNode::Config{}));
    const uint16_t port = standIns.back()->port();
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", port)});
    return port;
  }

  static AppStore::Time at(double seconds) {
    return t0 + std::chrono::duration_cast<AppStore::Time::duration>(std::chrono::duration<double>(seconds));
  }

  static constexpr AppStore::Time t0{std::chrono::seconds(1'741'370'700)};

  TempDir logDir;
  std::shared_ptr<EventLog> log;
  std::vector<std::unique_ptr<NodeStatusResponder>> responders;
  std::vector<std::unique_ptr<LoopbackStreamNode>> standIns;
  std::vector<std::shared_ptr<NetNodeSender>> senders;
};

// ---- address adoptions ----

TEST_F(StoreLifecycleChecks, AdoptionsAreAnnouncedOnceAndAnAsleepDeviceWaits) {
  answering({{"net:den", "Den", "127.0.0.1", false},
             {"net:kit", "Kitchen", "127.0.0.1", false},
             {"net:bed", "Bed", "127.0.0.1", false}},
            kLocked);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L}),
                       nodeSpeaker("net:bed", "Bedroom speaker", RoleSet{}, DeviceStatus::asleep)});
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.2", "wire answers \u2014 re-anchoring on ethernet", {});
  NetNodeProbe::forNode("net:kit")->adopt("127.0.0.3", "failover \u2014 wire silent", {});
  NetNodeProbe::forNode("net:bed")->adopt("127.0.0.4", "failover \u2014 wire silent", {});
  const auto denMove = *NetNodeProbe::forNode("net:den")->lastAdoption();

  store->announceAdoptions(at(0));
  // The unlisted node goes by its entry's name; the asleep one waits without a notice.
  const auto rejoins = events("rejoin");
  ASSERT_EQ(rejoins.size(), 2u);
  EXPECT_EQ(rejoins[0].text, "Den moved to Wi-Fi at 127.0.0.2 \u2014 its stream follows.");
  EXPECT_EQ(rejoins[0].uid, std::optional<std::string>("net:den"));
  EXPECT_EQ(rejoins[0].n, (std::map<std::string, double>{{"epoch", double(denMove.epoch)}}));
  EXPECT_EQ(rejoins[1].text, "Kitchen is back on Wi-Fi at 127.0.0.3 \u2014 its stream follows.");
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(rejoins[1].text));
  ASSERT_EQ(store->pendingRejoin.count("net:bed"), 1u);
  EXPECT_EQ(store->pendingRejoin.at("net:bed"), *NetNodeProbe::forNode("net:bed")->lastAdoption());
  EXPECT_TRUE(store->followChecks.empty()) << "not live";

  // Epochs already announced produce nothing.
  const auto rows = store->activityLog->size();
  store->announceAdoptions(at(1));
  EXPECT_EQ(store->activityLog->size(), rows);
  EXPECT_EQ(events("rejoin").size(), 2u);
}

TEST_F(StoreLifecycleChecks, AStreamLeftAtTheOldAddressFailsItsFollowCheckOnce) {
  const uint16_t port = standInAtLiteralAddress();
  auto store = liveStore({nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  settle();
  startSender("net:den");
  const std::string old = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(NetNodeSender::streamAddress("net:den"), old);

  // The listed address is a literal: the stream cannot follow the adopted one.
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.2", "wire answers \u2014 re-anchoring on ethernet", {});
  store->announceAdoptions(at(0));
  ASSERT_EQ(store->followChecks.count("net:den"), 1u);
  store->announceAdoptions(at(4.9));
  EXPECT_TRUE(events("follow-failed").empty());
  store->announceAdoptions(at(5));
  store->announceAdoptions(at(10));
  const auto failed = events("follow-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].text, "Den's sound did not follow it to its new address; restart the array to move it \u2014 "
                            "still aimed at " + old + " 5 s after the move to 127.0.0.2.");
  EXPECT_EQ(failed[0].uid, std::optional<std::string>("net:den"));
  EXPECT_EQ(failed[0].n, (std::map<std::string, double>{{"after_s", 5}}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(failed[0].text));
  EXPECT_TRUE(store->followChecks.empty());
  EXPECT_TRUE(events("follow").empty());
}

TEST_F(StoreLifecycleChecks, AStreamThatFollowedIsOnlyALifeEventAndAMoveWhileStoppedIsNotChecked) {
  standIns.push_back(std::make_unique<LoopbackStreamNode>(LoopbackStreamNode::Config{}));
  const uint16_t port = standIns.back()->port();
  // A named host: the sender aims at its cached address and follows a new one.
  settings->setString("node.ip.den.test", "127.0.0.1");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "den.test", "Den", port)});
  auto store = liveStore({nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  settle();
  startSender("net:den");
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.2", "wire answers \u2014 re-anchoring on ethernet", {});
  const std::string moved = "127.0.0.2:" + std::to_string(port);
  ASSERT_TRUE(waitFor([&] { return NetNodeSender::streamAddress("net:den") == moved; }));

  store->announceAdoptions(at(0));
  const auto notice = store->lastNotice.get();
  const auto rows = store->activityLog->size();
  store->announceAdoptions(at(5));
  const auto followed = events("follow");
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0].text, "Den: its stream followed to " + moved);
  EXPECT_EQ(followed[0].uid, std::optional<std::string>("net:den"));
  EXPECT_EQ(followed[0].n, (std::map<std::string, double>{{"after_s", 5}}));
  EXPECT_EQ(store->lastNotice.get(), notice);
  EXPECT_EQ(store->activityLog->size(), rows);
  EXPECT_TRUE(events("follow-failed").empty());

  // Stopped: the move is announced but nothing is checked later.
  store->startStop();
  loop.drain();
  ASSERT_FALSE(store->live.get());
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.3", "wire answers \u2014 re-anchoring on ethernet", {});
  store->announceAdoptions(at(10));
  EXPECT_EQ(events("rejoin").size(), 2u);
  EXPECT_TRUE(store->followChecks.empty());
  store->announceAdoptions(at(20));
  EXPECT_EQ(events("follow").size(), 1u);
  EXPECT_TRUE(events("follow-failed").empty());
}

// The store's own ticks time a follow check on the steady clock: a wall clock set forward 77
// minutes a second after the move does not judge it early (the stream has had no time to
// follow), and one set back two hours does not put it off for two hours.
TEST_F(StoreLifecycleChecks, AWallClockStepNeitherHastensNorStallsAFollowCheck) {
  standInAtLiteralAddress();
  auto store = liveStore({nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  settle();
  startSender("net:den");
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.2", "wire answers \u2014 re-anchoring on ethernet", {});
  AppStoreTestAccess::lifecycleTick(*store);
  ASSERT_EQ(store->followChecks.count("net:den"), 1u);

  loop.setWallClock(loop.wallNow() + std::chrono::seconds(4620));
  loop.advance(1);
  AppStoreTestAccess::lifecycleTick(*store);
  EXPECT_TRUE(events("follow-failed").empty()) << "a wall clock set forward judged the check 1 s after the move";
  EXPECT_EQ(store->followChecks.count("net:den"), 1u);

  // The store's own timers tick too: the check is judged by a tick from 5 s after the move on.
  loop.setWallClock(loop.wallNow() - std::chrono::hours(2));
  loop.advance(3);
  AppStoreTestAccess::lifecycleTick(*store);
  EXPECT_TRUE(events("follow-failed").empty()) << "judged 4 s after the move";
  loop.advance(2);
  AppStoreTestAccess::lifecycleTick(*store);
  EXPECT_EQ(events("follow-failed").size(), 1u) << "a wall clock set back put the check off";
  EXPECT_TRUE(store->followChecks.empty());
}

// ---- sync lock under video mode ----

class StoreVideoLock : public StoreLifecycleChecks {
 protected:
  // Checks at t, after one poll when asked.
  void check(AppStore& store, double t, bool pollFirst = true) {
    if (pollFirst) poll("net:den");
    store.videoLockCheck(at(t));
  }
  // The node answers `reply` from t on: a first reply starts the change, a further one 5 s
  // later confirms it.
  void flip(AppStore& store, const std::string& reply, double t) {
    responders.front()->setReply(reply);
    check(store, t);
    check(store, t + 5);
  }
  std::optional<bool> stable(const AppStore& store) const {
    auto it = store.lockState.find("net:den");
    return it == store.lockState.end() ? std::nullopt : it->second.stable;
  }
};

TEST_F(StoreVideoLock, ALostLockParksTheNodeAndARegainedOneRestoresIt) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L}), wiredSpeaker("usb:1", RoleSet{Role::R})});
  store->videoMode.initialise(true);
  check(*store, 0);
  ASSERT_EQ(stable(*store), std::optional<bool>(true));

  engine->clearCalls();
  flip(*store, kSteering, 1);
  EXPECT_EQ(stable(*store), std::optional<bool>(false));
  EXPECT_FALSE(listedDevice(*store, "net:den").isRouted());
  EXPECT_EQ(store->videoStash(), (AppStore::RoleCodesMap{{"net:den", {{"L"}}}}));
  const auto lost = events("lock-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].text, "Den slipped out of sync and is paused for lip-sync; it rejoins on its own \u2014 "
                          "fill-steered, no deadline, for 5 s.");
  EXPECT_EQ(lost[0].uid, std::optional<std::string>("net:den"));
  EXPECT_EQ(lost[0].n, (std::map<std::string, double>{{"derr_us", 0}, {"for_s", 5}, {"mode", 1}}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(lost[0].text));
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply"}));

  flip(*store, kLocked, 7);
  EXPECT_EQ(stable(*store), std::optional<bool>(true));
  EXPECT_EQ(listedDevice(*store, "net:den").chans[0].roles, RoleSet{Role::L});
  EXPECT_TRUE(store->videoStash().empty());
  const auto back = events("lock-back");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "Den is back in sync and back in the array; no restart needed \u2014 \u00b140 \u00b5s for 5 s.");
  EXPECT_EQ(back[0].n, (std::map<std::string, double>{{"derr_us", 40}, {"for_s", 5}}));
}

// A lock change held on the steady clock: a wall clock set forward while the loss is pending
// neither confirms it a second in (nor reports 4,621 s held); set back, it does not wait hours.
TEST_F(StoreVideoLock, AWallClockStepNeitherConfirmsNorStallsALockChange) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L}), wiredSpeaker("usb:1", RoleSet{Role::R})});
  store->videoMode.initialise(true);
  auto tickAfter = [&](double seconds) {
    loop.advance(seconds);
    poll("net:den");
    AppStoreTestAccess::lifecycleTick(*store);
  };
  tickAfter(0);
  ASSERT_EQ(stable(*store), std::optional<bool>(true));
  responders.front()->setReply(kSteering);
  tickAfter(1);

  loop.setWallClock(loop.wallNow() + std::chrono::seconds(4620));
  tickAfter(1);
  EXPECT_EQ(stable(*store), std::optional<bool>(true)) << "a wall clock set forward confirmed the loss at once";
  loop.setWallClock(loop.wallNow() - std::chrono::hours(2));
  tickAfter(4);
  EXPECT_EQ(stable(*store), std::optional<bool>(false)) << "a wall clock set back put the loss off";
  const auto lost = events("lock-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].n.at("for_s"), 5);
}

TEST_F(StoreVideoLock, ARegainWithoutAStashRowPostsAndAppliesNothing) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kSteering);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  store->videoMode.initialise(true);
  check(*store, 0);
  ASSERT_EQ(stable(*store), std::optional<bool>(false));
  engine->clearCalls();
  const auto rows = store->activityLog->size();
  flip(*store, kLocked, 1);
  EXPECT_EQ(stable(*store), std::optional<bool>(true));
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_EQ(store->activityLog->size(), rows);
  EXPECT_TRUE(events("lock-back").empty());
}

TEST_F(StoreVideoLock, ALossWithVideoModeOffOnlyRecordsTheLockWhichLaterParkingReads) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L}), wiredSpeaker("usb:1", RoleSet{Role::R})});
  check(*store, 0);
  engine->clearCalls();
  const auto rows = store->activityLog->size();
  flip(*store, kSteering, 1);
  EXPECT_EQ(stable(*store), std::optional<bool>(false));
  EXPECT_TRUE(listedDevice(*store, "net:den").isRouted());
  EXPECT_TRUE(store->videoStash().empty());
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_EQ(store->activityLog->size(), rows);

  // Its grade reads locked again, but the debounced lock has not come back: video mode parks it.
  responders.front()->setReply(kLocked);
  poll("net:den");
  ASSERT_EQ(store->grade(listedDevice(*store, "net:den")).link, GradeLink::array);
  store->videoMode.set(true);
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>("Video mode \u2014 dropped Den; array re-aligned tight."));
  EXPECT_FALSE(listedDevice(*store, "net:den").isRouted());
}

TEST_F(StoreVideoLock, ParkingTheLastRoutedDeviceOfALiveArrayStopsItAfterTheApply) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  auto store = liveStore({nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  settle();
  store->videoMode.initialise(true);
  check(*store, 0);
  engine->clearCalls();
  flip(*store, kSteering, 1);
  EXPECT_EQ(engine->callNames(), (std::vector<std::string>{"applyLive", "apply", "stop"}));
  EXPECT_FALSE(store->live.get());
}

TEST_F(StoreVideoLock, OnlyThePrimaryNodeIsCheckedAmongZones) {
  answering({{"net:zone", "Zone", "127.0.0.1", true}, {"net:twk-node", "Primary", "127.0.0.1", true}}, kLocked);
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:zone", "Zone", RoleSet{Role::L}),
                       nodeSpeaker("net:twk-node", "Primary", RoleSet{Role::R})});
  poll("net:zone");
  poll("net:twk-node");
  store->videoLockCheck(at(0));
  EXPECT_EQ(store->lockState.count("net:zone"), 0u);
  EXPECT_EQ(store->lockState.count("net:twk-node"), 1u);
}

// ---- delivery holes ----

TEST_F(StoreLifecycleChecks, TheFirstHoleIsAToastLaterOnesAreRecordedAndADroppedCountWaits) {
  // Den is wired: its poller learns that the address it answers on is its wired one.
  settings->setString("node.ip.den.test", "127.0.0.1");
  NodeStatusResponder& node = answering({{"net:den", "Den", "den.test", false}, {"net:kit", "Kitchen", "127.0.0.1", false}},
                                        "mode=2 derr_us=-40 drops=0 underruns=0");
  NetNodeProbe::setNetinfoPortForTesting(node.netinfoPort());
  NetNodeProbe::setNetinfoKeyStateForTesting(NetNodeProbe::NetinfoKeyState::absent());
  NodeStatusResponder::MapReply map;
  map.eth = "127.0.0.1";
  node.setMap(map);
  for (const char* uid : {"net:den", "net:kit"}) poll(uid);
  auto store = liveStore({nodeSpeaker("net:den", "Den", RoleSet{Role::L}), nodeSpeaker("net:kit", "Kitchen", RoleSet{Role::R})});
  settle();
  store->deliveryHoleCheck();
  EXPECT_TRUE(events("link-hole").empty()) << "no holes yet";

  // 4800 frames skipped at once: a 100 ms hole.
  node.setReply("mode=2 derr_us=-40 drops=4800 underruns=3");
  poll("net:den");
  ASSERT_EQ(NetNodeProbe::forNode("net:den")->transport(), std::optional<std::string>("Ethernet"));
  store->deliveryHoleCheck();
  auto holes = events("link-hole");
  ASSERT_EQ(holes.size(), 1u);
  EXPECT_EQ(holes[0].text, "Den paused: its audio arrived late and it ran dry (\u2248100 ms), then played on by "
                           "itself \u2014 the path, not the speaker; the lock held (3 underruns, hole 1 this "
                           "session). It is wired, so the pause is on this computer\u2019s Wi-Fi or the router.");
  EXPECT_EQ(holes[0].n, (std::map<std::string, double>{{"hole_ms", 100}, {"underruns", 3}, {"holes", 1}}));
  EXPECT_EQ(store->toast.get(), std::optional<std::string>(holes[0].text));
  store->deliveryHoleCheck();
  EXPECT_EQ(events("link-hole").size(), 1u) << "the same count again";

  // Later holes, on any node: an activity row and a life event, nothing on screen.
  const auto notice = store->lastNotice.get();
  const auto rows = store->activityLog->size();
  node.setReply("mode=2 derr_us=-40 drops=9600 underruns=3");
  poll("net:kit");
  poll("net:den");
  store->deliveryHoleCheck();
  holes = events("link-hole");
  ASSERT_EQ(holes.size(), 3u);
  EXPECT_EQ(store->activityLog->size(), rows + 2);
  EXPECT_EQ(store->lastNotice.get(), notice);
  EXPECT_EQ(store->toastQueue->waiting.size(), 0u);

  // Kitchen moved to another port: its new poller counts from nothing, and is not announced
  // again until it passes the 1 announced.
  NodeStatusResponder moved;
  moved.setReply("mode=2 drops=0");
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "den.test", "Den", node.statPort()),
                                                        NetNode::Entry("net:kit", "127.0.0.1", "Kitchen", moved.statPort())});
  NetNodeProbe::rebind("net:kit");
  poll("net:kit");
  for (int hole = 1; hole <= 2; ++hole) {
    moved.setReply("mode=2 drops=" + std::to_string(hole * 4800));
    poll("net:kit");
    ASSERT_EQ(NetNodeProbe::forNode("net:kit")->telemetry().deliveryHoles, hole);
    store->deliveryHoleCheck();
    EXPECT_EQ(events("link-hole").size(), hole == 1 ? 3u : 4u) << hole;
  }
}

// ---- room health ----

TEST_F(StoreLifecycleChecks, OneSampleASecondWithEachNodesClass) {
  // Den answers locked; Bed's stand-in is silent, so its grade is unseen.
  NodeStatusResponder& den = answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  NodeStatusResponder silent;
  silent.setAnswering("127.0.0.1", false);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", den.statPort()),
                                                        NetNode::Entry("net:bed", "127.0.0.1", "Bed", silent.statPort())});
  poll("net:den");
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L}),
                       nodeSpeaker("net:bed", "Bed", RoleSet{}, DeviceStatus::asleep)});
  auto& recorder = RoomHealth::Recorder::shared();
  store->roomHealthSample(100);
  store->roomHealthSample(100.5);
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 1);
  EXPECT_EQ(recorder.nodeSampleCount("net:bed"), 1);
  store->roomHealthSample(101);
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 2);

  const auto summary = recorder.summary(101);
  ASSERT_TRUE(summary.mac);
  ASSERT_EQ(summary.nodes.size(), 2u);
  EXPECT_EQ(summary.nodes[0].uid, "net:den");
  EXPECT_EQ(summary.nodes[0].now, RoomHealth::Cls::array);
  EXPECT_EQ(summary.nodes[1].uid, "net:bed");
  EXPECT_EQ(summary.nodes[1].now, RoomHealth::Cls::asleep);
}

// The wall clock set back 73 minutes: the lifecycle checks tick on at once (the room-health
// record takes its sample), still at most once per 0.9 s.
TEST_F(StoreLifecycleChecks, AWallClockSetBackKeepsTheChecksTicking) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  auto store = makeStore();
  settle();
  auto& recorder = RoomHealth::Recorder::shared();
  AppStoreTestAccess::lifecycleTick(*store, at(0));
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 1);
  loop.advance(1);
  AppStoreTestAccess::lifecycleTick(*store, at(-4380));
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 2);
  loop.advance(0.5);
  AppStoreTestAccess::lifecycleTick(*store, at(-4379.5));
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 2);
  loop.advance(0.5);
  AppStoreTestAccess::lifecycleTick(*store, at(-4379));
  EXPECT_EQ(recorder.nodeSampleCount("net:den"), 3);
}

// The room-health record counts holes on a clock that counts time asleep and is never stepped:
// a wall clock set forward 77 minutes (a time sync, a trip) or back two hours keeps the holes on
// record, and they still leave the 10- and 30-minute counts 10 and 30 minutes after they came.
TEST_F(StoreLifecycleChecks, AWallClockStepKeepsTheRecordedHoles) {
  NodeStatusResponder& den = answering({{"net:den", "Den", "127.0.0.1", false}}, "mode=2 drops=0");
  poll("net:den");
  auto store = makeStore();
  settle();
  setSpeakers(*store, {nodeSpeaker("net:den", "Den", RoleSet{Role::L})});
  // Ticks the lifecycle checks at the loop's wall clock after `seconds` of the loop's clock.
  auto tickAfter = [&](double seconds) {
    loop.advance(seconds);
    AppStoreTestAccess::lifecycleTick(*store, loop.wallNow());
  };
  auto holes = [&] {
    const nlohmann::json nodes = store->remoteSnapshot(false)["health"]["nodes"];
    if (nodes.size() != 1) return std::pair<int, int>{-1, -1};
    return std::pair<int, int>{nodes[0]["holes_10m"].get<int>(), nodes[0]["holes_30m"].get<int>()};
  };
  tickAfter(0);
  for (int hole = 1; hole <= 2; ++hole) {
    den.setReply("mode=2 drops=" + std::to_string(hole * 4800));
    poll("net:den");
    ASSERT_EQ(NetNodeProbe::forNode("net:den")->telemetry().deliveryHoles, hole);
    tickAfter(1);
  }
  ASSERT_EQ(holes(), (std::pair<int, int>{2, 2}));

  loop.setWallClock(loop.wallNow() + std::chrono::seconds(4620));
  tickAfter(6);
  EXPECT_EQ(holes(), (std::pair<int, int>{2, 2})) << "a wall clock set forward wiped the holes";
  loop.setWallClock(loop.wallNow() - std::chrono::hours(2));
  tickAfter(6);
  EXPECT_EQ(holes(), (std::pair<int, int>{2, 2})) << "a wall clock set back lost the holes";

  // Ten minutes after the second hole it is out of the 10-minute count; thirty minutes after,
  // out of the 30-minute one. One sample a minute keeps the node on record.
  for (int minute = 1; minute <= 10; ++minute) tickAfter(60);
  EXPECT_EQ(holes(), (std::pair<int, int>{0, 2}));
  for (int minute = 11; minute <= 30; ++minute) tickAfter(60);
  EXPECT_EQ(holes(), (std::pair<int, int>{0, 0}));
}

TEST_F(StoreLifecycleChecks, TheNullDiscoveryTakesNothing) {
  answering({{"net:den", "Den", "127.0.0.1", false}}, kLocked);
  NetNodeProbe::forNode("net:den")->adopt("127.0.0.2", "failover", {});
  auto store = makeStore(false, engine, std::make_shared<NullDiscovery>());
  settle();
  AppStoreTestAccess::lifecycleTick(*store, at(0));
  EXPECT_TRUE(store->announcedAdoption.empty());
  EXPECT_EQ(RoomHealth::Recorder::shared().nodeSampleCount("net:den"), 0);

  auto real = makeStore();
  settle();
  AppStoreTestAccess::lifecycleTick(*real, at(0));
  EXPECT_EQ(real->announcedAdoption.count("net:den"), 1u);
  EXPECT_EQ(RoomHealth::Recorder::shared().nodeSampleCount("net:den"), 1);
}
