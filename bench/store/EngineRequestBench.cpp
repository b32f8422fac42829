// Cost of one slider movement's hand-over: a fresh engine request built from the store and the
// live update to the engine (a recording engine, so the figure is the store's side), for arrays
// of 8 and 32 speakers with 6 routed channels each.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "model/NullDiscovery.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"

namespace {

std::vector<SpeakerDevice> speakers(int count) {
  const RoleSet roles[6] = {{Role::L}, {Role::R}, {Role::C}, {Role::SUB}, {Role::RL}, {Role::RR}};
  std::vector<SpeakerDevice> list;
  for (int i = 0; i < count; ++i) {
    SpeakerDevice d;
    d.id = "dev" + std::to_string(i);
    d.name = "Speaker " + std::to_string(i);
    d.userPlaced = true;
    d.x = 0.1 + 0.8 * i / count;
    d.y = 0.3;
    for (int c = 0; c < 6; ++c) d.chans.push_back(ChannelState{c + 1, roles[c], -1.0 * c});
    list.push_back(std::move(d));
  }
  return list;
}

void BM_EngineStateAndApplyLive(benchmark::State& state) {
  RunLoop loop(RunLoop::ClockKind::manual);
  MainLoop::setMain(&loop);
  Settings::setStandard(Settings::inMemory());
  auto engine = std::make_shared<RecordingEngine>();
  auto store = AppStore::make(engine, std::make_shared<NullDiscovery>(), false);
  store->speakers.set(speakers(static_cast<int>(state.range(0))));
  store->layoutFree.set(true);
  store->live.set(true);
  for (auto _ : state) {
    engine->applyLive(store->engineState());
    engine->clearCalls();
  }
  state.SetItemsProcessed(state.iterations());
  store.reset();
  Settings::setStandard(nullptr);
  MainLoop::setMain(nullptr);
}
BENCHMARK(BM_EngineStateAndApplyLive)->Arg(8)->Arg(32);

}  // namespace
