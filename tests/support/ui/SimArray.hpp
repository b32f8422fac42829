#pragma once
// A store over the real engine on the simulated audio system for the window's live smoke runs:
// Qt's loop on the host clock, fresh in-memory settings and temporary support folders, no
// nodes, a 1 kHz tone fed into the tap, and the built-in speaker routed left and right once the
// first scan lists it. A UiContext over the store for the views. Everything is put back when it
// goes. Header-only.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "engine/RealAudioEngine.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/AppStore.hpp"
#include "support/TempDir.hpp"
#include "support/store/ScriptedReader.hpp"
#include "support/ui/RunQtUntil.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/bridge/StoreSignal.hpp"

class SimArray {
 public:
  SimArray() {
    uiApplication();
    MainLoop::setMain(&loop_);
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", (dir_ / "support").c_str(), 1);
    setenv("QUILLARY_DESKTOP_DIR", (dir_ / "desktop").c_str(), 1);
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
    sim = std::make_shared<SimAudioSystem>();
    tapFed = sim->setInputSignal(SimAudioSystem::kTapUID, SimSignal::tone(1000, 0.5f));
    setSharedAudioSystem(sim);
    AppStore::Options o;
    o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
    o.nowPlaying = ScriptedReader::silent();
    store = AppStore::make(RealAudioEngine::make(), std::make_shared<AudioSystemDiscovery>(sim), false, o);
    signal_ = std::make_unique<StoreSignal>(store);
    context.store = store;
    context.storeSignal = signal_.get();
    context.appearance = &look_.appearance;
    context.motion = &look_.motion;
  }
  ~SimArray() {
    context = UiContext{};
    signal_.reset();
    store.reset();
    setSharedAudioSystem(nullptr);
    NetNode::setHostsOverride(std::nullopt);
    Settings::setStandard(nullptr);
    MainLoop::setMain(nullptr);
    unsetenv("QUILLARY_SUPPORT_DIR");
    unsetenv("QUILLARY_DESKTOP_DIR");
  }
  SimArray(const SimArray&) = delete;
  SimArray& operator=(const SimArray&) = delete;

  // Waits for the built-in speaker with two channels and routes them left and right.
  bool routeBuiltIn() {
    const bool listed = runQtUntil(
        [&] {
          for (const auto& d : store->speakers.get()) {
            if (d.id == SimAudioSystem::kSpeakerUID && d.chans.size() >= 2) return true;
          }
          return false;
        },
        10);
    if (!listed) return false;
    auto speakers = store->speakers.get();
    for (auto& d : speakers) {
      if (d.id != SimAudioSystem::kSpeakerUID) continue;
      d.chans[0].roles = RoleSet{Role::L};
      d.chans[1].roles = RoleSet{Role::R};
    }
    store->speakers.set(speakers);
    return true;
  }
  // Starts or stops the array (once it can start) and waits until it plays or stops.
  bool setLive(bool live) {
    if (live && !runQtUntil([&] { return store->canStart(); }, 10)) return false;
    if (store->live.get() != live) store->startStop();
    return runQtUntil([&] { return store->live.get() == live; }, 10);
  }

 private:
  TempDir dir_;
  QtMainLoop loop_{QtMainLoop::ClockKind::host};
  UiLook look_;
  std::unique_ptr<StoreSignal> signal_;

 public:
  std::shared_ptr<SimAudioSystem> sim;
  bool tapFed = false;
  std::shared_ptr<AppStore> store;
  UiContext context;
};
