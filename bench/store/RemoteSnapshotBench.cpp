// Cost of one web-remote state document, built and serialised as the remote does for every push
// candidate: 16 speakers of 2 to 6 channels and 8 configured nodes, stopped and live (a
// recording engine, so the figure is the store's and the node layer's side).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "model/NullDiscovery.hpp"
#include "nodes/NetNodeList.hpp"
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
    d.id = i < 8 ? "net:node" + std::to_string(i) : "dev" + std::to_string(i);
    d.name = "Speaker " + std::to_string(i);
    int channels = 2 + i % 5;
    for (int c = 0; c < channels; ++c) d.chans.push_back(ChannelState{c + 1, roles[c], -0.5 * c});
    list.push_back(std::move(d));
  }
  return list;
}

void BM_RemoteSnapshot(benchmark::State& state) {
  RunLoop loop(RunLoop::ClockKind::manual);
  MainLoop::setMain(&loop);
  Settings::setStandard(Settings::inMemory());
  std::vector<NetNode::Entry> nodes;
  for (int i = 0; i < 8; ++i)
    nodes.emplace_back("net:node" + std::to_string(i), "127.0.0." + std::to_string(i + 10), "Node " + std::to_string(i));
  NetNode::setHostsOverride(nodes);
  auto engine = std::make_shared<RecordingEngine>();
  auto store = AppStore::make(engine, std::make_shared<NullDiscovery>(), false);
  store->speakers.set(speakers(16));
  store->layoutFree.set(true);
  store->live.set(state.range(0) != 0);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = store->remoteSnapshot(false).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  store.reset();
  NetNode::setHostsOverride(std::nullopt);
  Settings::setStandard(nullptr);
  MainLoop::setMain(nullptr);
}
BENCHMARK(BM_RemoteSnapshot)->ArgName("live")->Arg(0)->Arg(1);

}  // namespace
