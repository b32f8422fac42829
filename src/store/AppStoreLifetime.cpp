// The store's construction, its hooks on other objects, its lifecycle tick and its end.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>

#include "model/Lifecycle.hpp"
#include "model/LifecycleNote.hpp"
#include "model/NullDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/Settings.hpp"
#include "platform/SignalHub.hpp"
#include "store/AppStore.hpp"

namespace {

// The node and lifecycle timer: every node is polled and the lifecycle ticks each eight seconds;
// a resting node (one that missed its last polls, for less than a minute) is polled each second, so that it plays again
// within two seconds of answering. And the web remote's pulse.
constexpr double kNodeTimerSeconds = 8.0;
constexpr double kRestingPollSeconds = 1.0;
constexpr int kRestingPollsPerNodeTimer = int(kNodeTimerSeconds / kRestingPollSeconds);
constexpr double kRemotePulseSeconds = 1.0;
// The lifecycle tick runs at most this often.
constexpr double kLifecycleGateSeconds = 0.9;
// A silent asleep node is looked at again after this long.
constexpr double kSilenceRescanSeconds = 60.0;
constexpr int kSilenceMisses = 3;

// The one node a face-smoke run plays to: the local face listener.
NetNode::Entry smokeNode() { return NetNode::Entry("net:smoke", "127.0.0.1", "smoke", 41199, false, 400, false, std::nullopt); }

}  // namespace

AppStore::AppStore(std::shared_ptr<AudioEngine> engine_, std::shared_ptr<DeviceDiscovery> discovery_, Options options_)
    : engine(std::move(engine_)), discovery(std::move(discovery_)), options(std::move(options_)) {
#define STORE_PROP(name, Type, initial)
#define STORE_HOOKED_PROP(name, Type, initial, hook) name.setHook([this](const Type& old) { hook(old); });
#include "store/AppStoreProps.def"
#undef STORE_PROP
#undef STORE_HOOKED_PROP
}

AppStore::~AppStore() {
  if (settingsObserver_) Settings::stopObservingWrites(settingsObserver_);
  // Only the store's own timers, and only on the loop that runs them.
  if (!loop_ || !MainLoop::hasMain() || &MainLoop::main() != loop_) return;
  for (auto timer : {nodeTimer_, remotePulse, applyTimer, toastTimer, auditionTimer, meterTimer, heroTimer, nowLoop,
                     smokeTimer}) {
    if (timer) loop_->cancel(*timer);
  }
}

std::shared_ptr<AppStore> AppStore::make(std::shared_ptr<AudioEngine> engine, std::shared_ptr<DeviceDiscovery> discovery,
                                         bool sampleData, Options options) {
  std::shared_ptr<AppStore> store(
      new AppStore(std::move(engine), std::move(discovery), withDefaultFactories(std::move(options))));
  store->construct(sampleData);
  // Nobody can have subscribed yet: construction tells nobody of its assignments.
  store->observation_.discardPending();
  return store;
}

AppStore::Time AppStore::wallNow() const {
  return MainLoop::hasMain() ? MainLoop::main().wallNow() : std::chrono::system_clock::now();
}

double AppStore::steadyNow() const {
  return MainLoop::hasMain() ? MainLoop::main().steadyNow() : HostClock::bootNow();
}

AppStore::Time AppStore::steadyTime() const {
  // Rounded, not truncated: two readings 5 s apart on the clock stay 5 s apart as time points.
  return Time(std::chrono::round<Time::duration>(std::chrono::duration<double>(steadyNow())));
}

bool AppStore::beaconAllowed() {
  static const bool allowed = std::getenv("FACE_SMOKE") == nullptr;
  return allowed;
}

void AppStore::readSettings() {
  Settings& s = Settings::standard();

  if (auto ids = s.stringArrayForKey("excludedDevices")) excludedDevices.initialise(IdSet(ids->begin(), ids->end()));
  if (auto dict = s.dictionaryForKey("excludedNames")) {
    NameMap names;
    bool allText = true;
    for (auto it = dict->begin(); it != dict->end() && allText; ++it) {
      allText = it.value().is_string();
      if (allText) names[it.key()] = it.value().get<std::string>();
    }
    if (allText) excludedNames.initialise(std::move(names));
  }

  separation.initialise(s.doubleValue("separation").value_or(1.0));
  tuneTarget.initialise(s.stringForKey("tune.target").value_or("neutral"));
  listenerX.initialise(s.doubleValue("room.you.x").value_or(0.5));
  listenerY.initialise(s.doubleValue("room.you.y").value_or(0.68));
  roomWidthM.initialise(s.doubleValue("room.width.m").value_or(4.0));
  syncTracking.initialise(s.boolValue("syncTracking").value_or(true));
  // Never chosen: on for a fresh install, off for one that already chose sync tracking.
  syncAutoArm.initialise(s.boolValue("sync.autoarm").value_or(!s.contains("syncTracking")));
  levelerOn.initialise(s.boolValue("loudness.leveler").value_or(true));
  levelerFullLoud.initialise(s.boolForKey("leveler.fullloud"));
  additiveMix.initialise(s.boolValue("mix.additive").value_or(true));
  b31OutsideLoop.initialise(s.boolForKey("extraction.b31OutsideLoop"));
  layoutFree.initialise(s.boolForKey("render.layoutFree"));
  if (auto raw = s.stringForKey("tap.layout")) tapLayoutChoice.initialise(fromRaw<TapLayout>(*raw));
  lfeCinema.initialise(s.boolValue("discrete.lfe.cinema").value_or(true));
  lipsyncTrimMs.initialise(s.doubleForKey("lipsync.trim.ms"));
  dialogEnhance.initialise(s.doubleValue("dialog.enhance").value_or(0));
  heightVirtual.initialise(s.boolForKey("height.virtual"));
  abGen.initialise(s.integerForKey("ab.gen"));

  videoMode.initialise(s.boolForKey("videoMode"));
  wholeHome.initialise(s.boolForKey("zones.wholehome"));
  remoteMaxVolume.initialise(s.doubleValue("remote.maxvol").value_or(0.8));
  tvDashboard.initialise(s.boolValue("tv.dashboard").value_or(true));
  if (auto mode = s.stringForKey("tv.mode")) {
    tvMode.initialise(*mode);
  } else {
    tvMode.initialise(s.boolValue("tv.dashboard") == false ? "off" : "poster");
  }
  tvLegacyPush.initialise(s.boolValue("tv.legacy").value_or(false));

  readScenes();
  readLinkHold();
}

void AppStore::construct(bool sampleData) {
  loop_ = MainLoop::hasMain() ? &MainLoop::main() : nullptr;
  std::weak_ptr<AppStore> weak = weak_from_this();
  const bool realEngine = !engine->isSimulated();

  // 1. Initial values, without hooks or notifications; the receiver is made, not started.
  readSettings();
  // A settings file found damaged (and set aside) is named once: the lifecycle log and the
  // activity list say why the settings, the pairing token among them, started afresh.
  if (!sampleData) {
    for (const auto& note : Settings::takeDamageNotes()) {
      LifecycleNote::write(note);
      logActivity(note);
    }
  }
  if (options.theaterReturnFactory) theaterReturn = options.theaterReturnFactory();

  // 3. The face-smoke run's one node, unless an override is already set.
  if (!beaconAllowed()) NetNode::setHostsOverrideIfUnset({smokeNode()});

  // A change that cannot be written still takes effect; the notice says it will not be kept.
  settingsObserver_ = Settings::observeWrites([weak](const std::filesystem::path& file, const std::string& error) {
    auto turn = [weak, file = file.string(), error] {
      if (auto store = weak.lock()) store->settingsWriteTurned(file, error);
    };
    if (MainLoop::hasMain()) MainLoop::main().post(std::move(turn));
    else turn();
  });

  // 4. Engine notices.
  engine->setOnNotice([weak](const std::string& text) {
    if (auto store = weak.lock()) store->engineNotice(text);
  });

  // 5. The saved engine switches that must hold before any start.
  engine->setB31OutsideLoop(b31OutsideLoop);
  engine->setLayoutRenderOn(layoutFree);

  // 6. The node and lifecycle timer (real engine only).
  if (realEngine && loop_) {
    // The count lives outside the callback: a loop may run a copy of it at each turn.
    nodeTimer_ = loop_->every(kRestingPollSeconds, [weak, turn = std::make_shared<int>(0)] {
      const bool whole = ++*turn % kRestingPollsPerNodeTimer == 0;
      MainLoop::main().post([weak, whole] {
        auto store = weak.lock();
        if (!store) return;
        for (const auto& probe : NetNodeProbe::configured()) {
          const auto kind = probe->presence().kind;
          const bool resting = kind == Lifecycle::Presence::Kind::asleep || kind == Lifecycle::Presence::Kind::rehoming;
          if (!whole && !resting) continue;
          probe->kick([weak] {
            if (auto s = weak.lock()) s->refreshDevices();
          });
        }
        if (whole) store->lifecycleTick();
      });
    });
  }

  // 7. The application's normal quit.
  if (loop_) {
    loop_->addWillTerminateObserver([weak] {
      auto store = weak.lock();
      deathNote("clean terminate (" + (store ? store->terminateReason : std::string(kQuitReason)) + ")");
      if (store) store->engine->stop();
    });
  }

  // 8. SIGTERM, then SIGINT: a line naming it, the engine stopped, exit 0 (also without a store).
  for (int signal : {SIGTERM, SIGINT}) {
    platform::SignalHub::shared().subscribe(signal, [weak](int received) {
      deathNote("signal " + std::to_string(received) + (received == SIGINT ? " (interrupt, Ctrl-C)" : " (kill/logout)"));
      if (auto store = weak.lock()) store->engine->stop();
      platform::exitNow(0);
    });
    signalSources.push_back(signal);
  }

  // 9.
  deathNote("launched pid " + std::to_string(::getpid()));

  // 10. and 11. The web remote and its pulse (real engine only).
  if (realEngine) {
    std::weak_ptr<RemoteStore> remoteStore = weak;
    if (options.remoteFactory) {
      remote = options.remoteFactory(remoteStore, options.remotePort);
    } else {
      remote = RemoteServer::make(remoteStore, options.remotePort);
    }
    // The server stored its token as it was made: whether that write reached the disk is known
    // before anybody shows the link.
    refreshPairingUnsaved();
    if (remote) remote->start();
    if (loop_) {
      remotePulse = loop_->every(kRemotePulseSeconds, [weak] {
        MainLoop::main().post([weak] {
          auto store = weak.lock();
          if (store && store->remote) store->remote->broadcastIfChanged(false);
        });
      });
    }
  }

  // 12. The first device list.
  if (sampleData) {
    speakers.set(sampleSpeakers());
    selected.set({"jbl"});
    return;
  }
  refreshDevices();
  discovery->setOnDevicesChanged([weak] {
    if (auto store = weak.lock()) store->refreshDevices();
  });
  if (!speakers->empty()) selected.set({speakers->front().id});
}

void AppStore::engineNotice(const std::string& text) { showToast(text, "engine"); }

void AppStore::lifecycleTick(Time now) {
  if (discovery->isNull()) return;
  double since = std::chrono::duration<double>(now - lastLifecycleTick).count();
  // The store's own ticks pass the steady clock, which never goes back; a caller's earlier time
  // (a test's, a wall clock set back) makes the difference negative: a tick is due then too, else
  // every check below would wait for the clock to catch up. A NaN difference is rejected.
  if (!(since >= kLifecycleGateSeconds || since < 0)) return;
  lastLifecycleTick = now;
  silenceCheck();
  announceAdoptions(now);
  videoLockCheck(now);
  deliveryHoleCheck();
  roomHealthSample(steadyNow());
}

// Rescans once when an asleep node has missed its polls for a minute; at most one scan a tick.
void AppStore::silenceCheck() {
  for (const auto& speaker : speakers.get()) {
    if (speaker.status != DeviceStatus::asleep || !speaker.id.starts_with("net:")) continue;
    auto facts = NetNodeProbe::forNode(speaker.id)->silenceFacts();
    if (!facts.lastReplyAt || facts.seen || facts.missStreak < kSilenceMisses) continue;
    double silent = std::chrono::duration<double>(NetNodeProbe::now() - *facts.lastReplyAt).count();
    if (silent < kSilenceRescanSeconds) continue;
    refreshDevices();
    return;
  }
}
