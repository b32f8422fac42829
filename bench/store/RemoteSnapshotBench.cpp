// Cost of one web-remote state document, built and serialised as the remote does for every push
// candidate: 16 speakers of 2 to 6 channels and 8 configured nodes, stopped and live (a
// recording engine, so the figure is the store's and the node layer's side); the document with
// 10, 30 and 64 nodes in the stored list; and the document of a live array of 16, 32 and 64
// listed nodes that are all speakers (its size in bytes beside the time).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "BenchStore.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"

namespace {

// 16 devices of 2 to 6 channels; the first 8 are the configured nodes.
std::vector<SpeakerDevice> speakers() {
  auto list = benchSpeakers(16, [](int i) { return 2 + i % 5; });
  for (int i = 0; i < 8; ++i) list[i].id = "net:node" + std::to_string(i);
  return list;
}

// Builds and serialises the store's document in the measured loop; its size goes to "bytes".
void measureDocument(benchmark::State& state, AppStore& store) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = store.remoteSnapshot(false).dump();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// n stored nodes "net:node0" … with addresses 10.0.x.y.
std::vector<NetNode::Entry> storedNodes(int count) {
  std::vector<NetNode::Entry> nodes;
  for (int i = 0; i < count; ++i)
    nodes.emplace_back("net:node" + std::to_string(i), "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250),
                       "Node " + std::to_string(i));
  Settings::standard().setString(NetNode::kHostsKey, NetNode::serializeHosts(nodes));
  return nodes;
}

void BM_RemoteSnapshot(benchmark::State& state) {
  std::vector<NetNode::Entry> nodes;
  for (int i = 0; i < 8; ++i)
    nodes.emplace_back("net:node" + std::to_string(i), "127.0.0." + std::to_string(i + 10), "Node " + std::to_string(i));
  NetNode::setHostsOverride(nodes);
  BenchStore bench;
  auto& store = bench.store;
  store->speakers.set(speakers());
  store->layoutFree.set(true);
  store->live.set(state.range(0) != 0);
  measureDocument(state, *store);
  NetNode::setHostsOverride(std::nullopt);
}
BENCHMARK(BM_RemoteSnapshot)->ArgName("live")->Arg(0)->Arg(1);

// The document with n nodes in the stored list (the user default, as the program keeps it), the
// array stopped: what a phone's command costs as the list grows. Linear in n when every per-node
// helper reads the list parsed once for the document.
void BM_RemoteSnapshotStoredNodes(benchmark::State& state) {
  BenchStore bench;
  storedNodes(int(state.range(0)));
  bench.store->speakers.set(benchSpeakers(16, [](int i) { return 2 + i % 5; }));
  measureDocument(state, *bench.store);
}
BENCHMARK(BM_RemoteSnapshotStoredNodes)->ArgName("nodes")->Arg(10)->Arg(30)->Arg(64)->Unit(benchmark::kMillisecond);

// A live array of n listed nodes, each a speaker of two channels: what the phone's page costs
// as the array grows (build and serialise; the document's size).
void BM_RemoteSnapshotArrayNodes(benchmark::State& state) {
  BenchStore bench;
  const int count = int(state.range(0));
  storedNodes(count);
  auto list = benchSpeakers(count, [](int) { return 2; });
  for (int i = 0; i < count; ++i) list[std::size_t(i)].id = "net:node" + std::to_string(i);
  bench.store->speakers.set(list);
  bench.store->live.set(true);
  measureDocument(state, *bench.store);
}
BENCHMARK(BM_RemoteSnapshotArrayNodes)->ArgName("nodes")->Arg(16)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
