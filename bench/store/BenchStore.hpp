#pragma once
// A store for the measurements: a manual main loop, in-memory settings, the tests' recording
// engine and no discovery. Undoes the process-wide settings and main loop when it goes.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/NullDiscovery.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"

struct BenchStore {
  RunLoop loop{RunLoop::ClockKind::manual};
  std::shared_ptr<RecordingEngine> engine;
  std::shared_ptr<AppStore> store;

  BenchStore() {
    MainLoop::setMain(&loop);
    Settings::setStandard(Settings::inMemory());
    engine = std::make_shared<RecordingEngine>();
    store = AppStore::make(engine, std::make_shared<NullDiscovery>(), false);
  }
  ~BenchStore() {
    store.reset();
    Settings::setStandard(nullptr);
    MainLoop::setMain(nullptr);
  }
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
};

// count placed devices "dev0" … with channels(i) channels each (at most 6), roles L, R, C, SUB,
// RL, RR in that order and trims 0, −1, −2 … dB.
inline std::vector<SpeakerDevice> benchSpeakers(int count, const std::function<int(int)>& channels) {
  const RoleSet roles[6] = {{Role::L}, {Role::R}, {Role::C}, {Role::SUB}, {Role::RL}, {Role::RR}};
  std::vector<SpeakerDevice> list;
  for (int i = 0; i < count; ++i) {
    SpeakerDevice d;
    d.id = "dev" + std::to_string(i);
    d.name = "Speaker " + std::to_string(i);
    d.userPlaced = true;
    d.x = 0.1 + 0.8 * i / count;
    d.y = 0.3;
    for (int c = 0; c < channels(i) && c < 6; ++c) d.chans.push_back(ChannelState{c + 1, roles[c], -1.0 * c});
    list.push_back(std::move(d));
  }
  return list;
}
