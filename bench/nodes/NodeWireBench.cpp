// Cost of building and signing one six-lane wide packet, as the real-time send pass does 800
// times a second per node (plus the healing duplicate's re-signing).
#include <benchmark/benchmark.h>

#include <vector>

#include "nodes/NetNodeSign.hpp"
#include "nodes/NodeWire.hpp"

static void BM_BuildAndSignTwk3SixLanes(benchmark::State& state) {
  std::vector<uint8_t> keyBytes(32, 0x42);
  NetNodeSign::Key key(keyBytes);
  std::vector<float> frames(NodeWire::kFramesPerPacket * 6);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = float(i % 97) / 97.0f - 0.5f;
  std::vector<uint8_t> out(NodeWire::kMaxPacketBytes);
  uint32_t seq = 0;
  for (auto _ : state) {
    NodeWire::AudioHeader h{seq++, 6, false, true, 123456789};
    benchmark::DoNotOptimize(NodeWire::writeAudioPacket(out, NodeWire::PacketKind::twk3, h, frames, &key));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndSignTwk3SixLanes);

static void BM_SignOnlyTwk3SixLanes(benchmark::State& state) {
  std::vector<uint8_t> keyBytes(32, 0x42);
  NetNodeSign::Key key(keyBytes);
  std::vector<uint8_t> out(NodeWire::kMaxPacketBytes, 0x5a);
  for (auto _ : state) {
    NetNodeSign::sign(out, NodeWire::kMaxPacketBytes - NodeWire::kTagBytes, key);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SignOnlyTwk3SixLanes);
