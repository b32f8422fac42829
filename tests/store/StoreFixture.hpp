#pragma once
// Shared set-up of the store tests: a manual main loop, a fresh in-memory settings domain, an
// empty node registry with a manual probe clock and no name lookups, a recording engine with a
// scripted discovery, a recording web remote server (opens nothing), recording desktop hooks
// and every port the store could bind set to 0.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/NullDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/NameResolver.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/WorkPool.hpp"
#include "store/AppStore.hpp"
#include "support/nodes/QuietPort.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/store/ScriptedDiscovery.hpp"
#include "support/store/ScriptedReader.hpp"

// Reaches the store's private state.
class AppStoreTestAccess {
 public:
  static AppStore::Time lastLifecycleTick(const AppStore& s) { return s.lastLifecycleTick; }
  static void lifecycleTick(AppStore& s, AppStore::Time now) { s.lifecycleTick(now); }
  // The tick the store's own timers run, at its steady clock's now.
  static void lifecycleTick(AppStore& s) { s.lifecycleTick(); }
  static AppStore::Time steadyTime(const AppStore& s) { return s.steadyTime(); }
  static void meterTick(AppStore& s) { s.meterTick(); }
  static void refreshFaceMark(AppStore& s) { s.refreshFaceMark(); }
  static void pollNowPlaying(AppStore& s) { s.pollNowPlaying(); }
};

// A speaker with one channel per role set (ids from 1), named after its id.
inline SpeakerDevice makeSpeaker(const std::string& id, std::vector<RoleSet> channels = {},
                                 DeviceKind kind = DeviceKind::portable, DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d;
  d.id = id;
  d.name = id;
  d.kind = kind;
  d.status = status;
  int channelId = 1;
  for (RoleSet roles : channels) d.chans.push_back(ChannelState{channelId++, roles, 0.0});
  return d;
}

// A network node's speaker with one channel carrying roles.
inline SpeakerDevice netNode(const std::string& id, RoleSet roles, DeviceStatus status = DeviceStatus::ready) {
  SpeakerDevice d = makeSpeaker(id, {roles}, DeviceKind::portable, status);
  d.conn = "Wi-Fi node";
  d.lat = 176;
  return d;
}

// A web remote server that records what the store asks of it and opens nothing.
class RecordingRemoteServer final : public RemoteServer {
 public:
  RecordingRemoteServer(std::weak_ptr<RemoteStore> store, uint16_t port)
      : RemoteServer(std::move(store), port, quietOptions()) {}
  void start() override { calls.push_back("start"); }
  void stop() override { calls.push_back("stop"); }
  void broadcastIfChanged(bool force) override { calls.push_back(force ? "broadcast(force)" : "broadcast"); }
  void pushFaceMeters(double, double, double, double, double) override { calls.push_back("pushFaceMeters"); }

  std::vector<std::string> calls;

 private:
  static Options quietOptions() {
    Options o;
    o.bindAddress = "127.0.0.1";
    o.advertise = false;
    return o;
  }
};

class StoreFixture : public ::testing::Test {
 protected:
  // The main-loop backend the store runs on: the manual RunLoop `loop` unless a derived
  // fixture brings another (the window's tests run on Qt's loop).
  virtual MainLoop& mainLoop() { return loop; }
  // Runs the posted work and the timers due now on that backend.
  virtual void drainLoop() { loop.drain(); }

  void SetUp() override {
    MainLoop::setMain(&mainLoop());
    settings = Settings::inMemory();
    // Auto-arming off, so a first refresh does not disarm sync tracking with a notice of its
    // own; the sync tests clear it again.
    settings->setBool("sync.autoarm", false);
    Settings::setStandard(settings);
    NetNode::resetHostsStore();
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    NetNodeProbe::resetForTesting();
    // A loopback node's interface-map query goes to a port that never answers, not to the
    // node's default one, where a node running on this machine would answer it; a test that
    // wants the map answered points it at its stand-in.
    NetNodeProbe::setNetinfoPortForTesting(quietNodePort());
    NetNodeProbe::setClock([this] { return probeNow(); });
    NameResolver::setLookup([](const std::string&) -> std::optional<uint32_t> { return std::nullopt; });
    engine = std::make_shared<RecordingEngine>();
    discovery = std::make_shared<ScriptedDiscovery>();
  }

  void TearDown() override {
    // Background work a test's store started (a source refresh of the theater return, a
    // battery read) finishes under the test's own hooks and settings, not the next test's.
    EXPECT_TRUE(WorkPool::utility().waitUntilIdle(30)) << "background work still running after the test";
    NetNodeProbe::resetForTesting();
    NetNodeProbe::setNetinfoPortForTesting(std::nullopt);
    NetNodeProbe::setClock(std::nullopt);
    NameResolver::setLookup(std::nullopt);
    NetNode::setHostsOverride(std::nullopt);
    Settings::setStandard(nullptr);
    MainLoop::setMain(nullptr);
  }

  // Every port 0; the web remote is a recording server.
  AppStore::Options options() {
    AppStore::Options o;
    o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
    o.nowPlaying = ScriptedReader::silent();
    o.remoteFactory = [this](std::weak_ptr<RemoteStore> store, uint16_t port) {
      factoryPorts.push_back(port);
      auto server = std::make_shared<RecordingRemoteServer>(std::move(store), port);
      servers.push_back(server);
      return server;
    };
    return o;
  }

  // A store over the recording engine and the scripted discovery (or the ones given), with
  // recording desktop hooks.
  std::shared_ptr<AppStore> makeStore(bool sampleData = false, std::shared_ptr<AudioEngine> e = nullptr,
                                      std::shared_ptr<DeviceDiscovery> d = nullptr) {
    auto store = AppStore::make(e ? e : engine, d ? d : discovery, sampleData, options());
    store->desktop.copyText = [this](const std::string& text) { copied.push_back(text); };
    store->desktop.announce = [this](const std::string& text, bool urgent) {
      announced.emplace_back(text, urgent);
    };
    return store;
  }

  // A store playing over these speakers (the tap present, the start answered).
  std::shared_ptr<AppStore> liveStore(std::vector<SpeakerDevice> list) {
    discovery->tapIsPresent = true;
    auto store = makeStore();
    setSpeakers(*store, std::move(list));
    store->startStop();
    drainLoop();
    EXPECT_TRUE(store->live.get());
    return store;
  }

  // The listed device with that id, or null.
  static const SpeakerDevice* findDevice(const AppStore& store, const std::string& id) {
    for (const auto& d : store.speakers.get()) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }

  // The listed device with that id; throws (failing the test) when there is none.
  static const SpeakerDevice& listedDevice(const AppStore& store, const std::string& id) {
    if (const SpeakerDevice* d = findDevice(store, id)) return *d;
    throw std::runtime_error("no device " + id);
  }

  // Sets the speaker list directly, as the headless checks do.
  static void setSpeakers(AppStore& store, std::vector<SpeakerDevice> list) { store.speakers.set(std::move(list)); }

  NetNodeProbe::Date probeNow() const {
    return NetNodeProbe::Date(std::chrono::duration_cast<NetNodeProbe::Date::duration>(
        std::chrono::nanoseconds(probeNanos.load())));
  }

  RunLoop loop{RunLoop::ClockKind::manual};
  std::shared_ptr<Settings> settings;
  std::shared_ptr<RecordingEngine> engine;
  std::shared_ptr<ScriptedDiscovery> discovery;
  std::vector<uint16_t> factoryPorts;
  std::vector<std::shared_ptr<RecordingRemoteServer>> servers;
  std::vector<std::string> copied;
  std::vector<std::pair<std::string, bool>> announced;
  std::atomic<int64_t> probeNanos{1'741'370'651'000'000'000LL};
};
