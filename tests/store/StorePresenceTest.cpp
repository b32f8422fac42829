#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "DeviceStoreFixture.hpp"
#include "model/Lifecycle.hpp"
#include "support/nodes/NodeStatusResponder.hpp"

namespace {

class StorePresence : public DeviceStoreFixture {
 protected:
  struct Node {
    std::string uid;
    std::string name;
    uint16_t port;
  };
  static void listNodes(const std::vector<Node>& nodes) {
    std::vector<NetNode::Entry> entries;
    for (const auto& n : nodes) entries.emplace_back(n.uid, "127.0.0.1", n.name, n.port);
    NetNode::setHostsOverride(entries);
  }
  // Finished polls of each probe (the test's own, without a change callback), then whatever
  // else was posted meanwhile.
  void poll(std::initializer_list<std::string> uids, int times = 1) {
    for (int i = 0; i < times; ++i) {
      // A poll a refresh started may still run: let it end so that this kick is not dropped.
      for (const auto& uid : uids) NetNodeProbe::forNode(uid)->waitForPolls();
      for (const auto& uid : uids) NetNodeProbe::forNode(uid)->kick();
      for (const auto& uid : uids) NetNodeProbe::forNode(uid)->waitForPolls();
    }
    loop.drain();
  }
  void advanceProbeClock(double seconds) { probeNanos += static_cast<int64_t>(seconds * 1e9); }
  // A port nothing listens on: a poll there fails at once.
  static uint16_t closedPort() {
    NodeStatusResponder r;
    return r.statPort();
  }
  // Runs the loop until done or about five seconds passed (work arriving from other threads).
  void waitFor(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < until) {
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    loop.drain();
  }
};
class StoreSilenceCheck : public StorePresence {};
class StoreBattery : public StorePresence {};

}  // namespace

TEST_F(StorePresence, NodesAreTakenByPresenceAndAnnounceSleepWakeRejoinAndLeave) {
  const std::string pi = "net:twk-node";
  auto node = std::make_unique<NodeStatusResponder>();
  node->setReply("mode=1 ch=2");
  uint16_t port = node->statPort();
  listNodes({{pi, "Pi", port}});

  // With the null discovery no node is considered.
  auto sample = makeStore(false, nullptr, std::make_shared<NullDiscovery>());
  EXPECT_TRUE(sample->speakers->empty());

  // The store polls the node as it starts; the node holds its answer until the store has been
  // read, so it is not heard yet then, however the threads are scheduled around it.
  node->hold();
  auto store = makeStore();
  EXPECT_FALSE(device(*store, pi));  // never heard yet
  node->release();
  poll({pi});  // answers: seen flips, the store refreshes
  const SpeakerDevice* d = device(*store, pi);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->chans.size(), 2u);  // the node offers two lanes
  EXPECT_EQ(d->chans[0].roles, (RoleSet{Role::L}));  // the primary node's default roles
  EXPECT_EQ(d->chans[1].roles, (RoleSet{Role::R}));
  EXPECT_EQ(d->status, DeviceStatus::connected);
  EXPECT_EQ(d->sr, 48);
  EXPECT_EQ(d->lat, 560);

  // Latency: the node's own saved base, else the common one, else 560.
  settings->setDouble("netnode.base.ms", 450);
  settings->setDouble("netnode.base.ms." + pi, 300);
  store->refreshDevices();
  EXPECT_EQ(device(*store, pi)->lat, 300);
  settings->setDouble("netnode.base.ms." + pi, -1);
  store->refreshDevices();
  EXPECT_EQ(device(*store, pi)->lat, 450);
  node->setReply("mode=1 ch=2 pipe_ms=85");
  poll({pi});
  store->refreshDevices();
  EXPECT_GE(device(*store, pi)->lat, 125);  // self-timed: pipeline + tail + half the round trip
  EXPECT_LE(device(*store, pi)->lat, 130);

  // Asleep while listed: status asleep and one "sleep" notice.
  NetNodeProbe::forNode(pi)->waitForPolls();  // the refresh's own poll ends before the node goes
  node.reset();
  advanceProbeClock(5);
  poll({pi}, 3);
  store->refreshDevices();
  EXPECT_EQ(device(*store, pi)->status, DeviceStatus::asleep);
  auto sleep = eventsOfKind("sleep");
  ASSERT_EQ(sleep.size(), 1u);
  EXPECT_EQ(sleep[0].uid, pi);
  EXPECT_EQ(sleep[0].n.at("silent_s"), 5);
  EXPECT_GE(sleep[0].n.at("misses"), 3);  // the refresh's own poll may have missed once more
  EXPECT_EQ(sleep[0].n.size(), 2u);
  EXPECT_EQ(sleep[0].text, Lifecycle::sleepNotice("Pi", 5));

  // A store that does not list it leaves it out while it sleeps.
  auto other = makeStore();
  EXPECT_FALSE(device(*other, pi));
  other.reset();

  // Waking: "wake".
  node = std::make_unique<NodeStatusResponder>(std::vector<std::string>{"127.0.0.1"}, port);
  poll({pi});
  store->refreshDevices();
  EXPECT_EQ(device(*store, pi)->status, DeviceStatus::connected);
  auto wake = eventsOfKind("wake");
  ASSERT_EQ(wake.size(), 1u);
  EXPECT_EQ(wake[0].n.at("silent_s"), 5);  // the silence its answer ended, not the time since
  EXPECT_EQ(wake[0].n.size(), 1u);
  EXPECT_EQ(wake[0].text, Lifecycle::wakeNotice("Pi", 5));

  // Waking with an address adoption pending: "rejoin" with its epoch, the adoption used up.
  node.reset();
  poll({pi}, 3);
  store->refreshDevices();
  ASSERT_EQ(device(*store, pi)->status, DeviceStatus::asleep);
  NetNodeProbe::Adoption adoption;
  adoption.ip = "10.0.0.5";
  adoption.transport = "Ethernet";
  adoption.epoch = 4;
  store->pendingRejoin[pi] = adoption;
  node = std::make_unique<NodeStatusResponder>(std::vector<std::string>{"127.0.0.1"}, port);
  poll({pi});
  store->refreshDevices();
  auto rejoin = eventsOfKind("rejoin");
  ASSERT_EQ(rejoin.size(), 1u);
  EXPECT_EQ(rejoin[0].n.at("epoch"), 4);
  EXPECT_EQ(rejoin[0].n.count("silent_s"), 1u);
  EXPECT_TRUE(store->pendingRejoin.empty());
  EXPECT_EQ(eventsOfKind("wake").size(), 1u);

  // Gone (a minute of silence): left out of the scan, kept as lost with "leave".
  node.reset();
  poll({pi}, 3);
  advanceProbeClock(61);
  store->refreshDevices();
  EXPECT_EQ(device(*store, pi)->status, DeviceStatus::lost);
  auto leave = eventsOfKind("leave");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].n.at("seat_s"), 90);
  EXPECT_GE(leave[0].n.at("silent_s"), 61);
}

// A resting node is asked again every second of the store's own timer (the loop's clock, moved
// by hand), not only at the eight-second round: once it answers it is back, its stream no longer
// withheld, within two seconds.
TEST_F(StorePresence, ARestingNodePlaysAgainWithinTwoSecondsOfAnswering) {
  const std::string pi = "net:twk-node";
  NodeStatusResponder node;
  node.setReply("mode=1 ch=2");
  listNodes({{pi, "Pi", node.statPort()}});
  engine->script.simulated = false;  // the node timer runs beside a real engine only
  auto store = makeStore();
  poll({pi});
  ASSERT_TRUE(device(*store, pi));
  ASSERT_EQ(device(*store, pi)->status, DeviceStatus::connected);

  NetNodeProbe::forNode(pi)->waitForPolls();
  node.setAnswering("127.0.0.1", false);
  poll({pi}, 3);
  store->refreshDevices();
  ASSERT_EQ(device(*store, pi)->status, DeviceStatus::asleep);
  NetNodeProbe::forNode(pi)->waitForPolls();  // the refresh's own poll, missed too

  node.setAnswering("127.0.0.1", true);
  const auto back = [&] { return device(*store, pi)->status == DeviceStatus::connected; };
  for (int second = 0; second < 2 && !back(); ++second) {
    loop.advance(1.0);
    waitFor(back);
  }
  EXPECT_TRUE(back()) << "still resting two seconds after it answers";
  EXPECT_EQ(eventsOfKind("wake").size(), 1u);
}

TEST_F(StorePresence, ANodeThatNeverAnsweredIsLeftOut) {
  listNodes({{"net:quiet", "Quiet", closedPort()}});
  auto store = makeStore();
  poll({"net:quiet"}, 2);
  store->refreshDevices();
  EXPECT_FALSE(device(*store, "net:quiet"));
}

TEST_F(StoreSilenceCheck, OneScanForAnAsleepNodeSilentAMinuteWithThreeMisses) {
  auto store = makeStore();
  // Nodes that answered once and then missed: x and x2 three times, y twice; z never answered;
  // w answers.
  NodeStatusResponder w;
  auto answering = std::make_unique<NodeStatusResponder>();
  uint16_t port = answering->statPort();
  listNodes({{"net:x", "X", port}, {"net:x2", "X2", port}, {"net:y", "Y", port}, {"net:z", "Z", closedPort()},
             {"net:w", "W", w.statPort()}});
  poll({"net:x", "net:x2", "net:y", "net:w"});
  answering.reset();
  poll({"net:x", "net:x2", "net:y", "net:z"}, 2);
  poll({"net:x", "net:x2"});
  ASSERT_EQ(NetNodeProbe::forNode("net:x")->missStreak(), 3);
  ASSERT_EQ(NetNodeProbe::forNode("net:y")->missStreak(), 2);

  auto asleep = [](const std::string& id) { return makeSpeaker(id, {{}}, DeviceKind::mini, DeviceStatus::asleep); };
  AppStore::Time at = loop.wallNow();
  auto tick = [&] {
    at += std::chrono::seconds(1);
    AppStoreTestAccess::lifecycleTick(*store, at);
  };
  int scans = discovery->scanCount();

  setSpeakers(*store, {asleep("net:x")});
  advanceProbeClock(59.9);
  tick();
  EXPECT_EQ(discovery->scanCount(), scans);
  advanceProbeClock(100);
  for (auto list : {std::vector<SpeakerDevice>{asleep("net:y")}, std::vector<SpeakerDevice>{asleep("net:z")},
                    std::vector<SpeakerDevice>{asleep("net:w")},
                    std::vector<SpeakerDevice>{makeSpeaker("net:x", {{}}, DeviceKind::mini, DeviceStatus::lost),
                                               makeSpeaker("net:x2", {{}}, DeviceKind::mini, DeviceStatus::ready),
                                               asleep("local")}}) {
    setSpeakers(*store, list);
    tick();
    EXPECT_EQ(discovery->scanCount(), scans) << list[0].id;
  }

  setSpeakers(*store, {asleep("net:x")});
  tick();
  EXPECT_EQ(discovery->scanCount(), scans + 1);
  setSpeakers(*store, {asleep("net:x"), asleep("net:x2")});
  tick();
  EXPECT_EQ(discovery->scanCount(), scans + 2);
  for (const auto& uid : {"net:x", "net:x2", "net:y", "net:z", "net:w"}) NetNodeProbe::forNode(uid)->waitForPolls();
  loop.drain();
}

TEST_F(StoreBattery, ABluetoothDeviceReadsItsBatteryOffTheMainThread) {
  discovery->setBattery("Boombox", 42);
  discovery->devices = {output("bt", "Boombox", 2, DeviceTransport::bluetooth, 150)};
  auto store = makeStore();
  waitFor([&] { return device(*store, "bt")->extra.has_value(); });
  EXPECT_EQ(device(*store, "bt")->extra, "battery 42%");
  ASSERT_EQ(discovery->batteryThreads().size(), 1u);
  EXPECT_NE(discovery->batteryThreads()[0], std::this_thread::get_id());

  // No answer leaves extra alone; a wired device is never asked.
  discovery->devices = {output("bt2", "Silent", 2, DeviceTransport::bluetooth), output("usb", "Wired")};
  auto quiet = makeStore();
  waitFor([&] { return discovery->batteryThreads().size() == 2; });
  for (int i = 0; i < 20; ++i) {
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(device(*quiet, "bt2")->extra);
  EXPECT_EQ(discovery->batteryThreads().size(), 2u);
}

TEST_F(StoreBattery, ADeviceThatLeftMeanwhileIsNotTouched) {
  discovery->setBattery("Boombox", 42);
  discovery->devices = {output("bt", "Boombox", 2, DeviceTransport::bluetooth)};
  auto store = makeStore();
  setSpeakers(*store, {makeSpeaker("other")});
  waitFor([&] { return !discovery->batteryThreads().empty(); });
  for (int i = 0; i < 20; ++i) {
    loop.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(store->speakers->size(), 1u);
  EXPECT_FALSE(store->speakers->front().extra);
}
