// Cost of building and sealing one wide packet as the real-time send pass does 800 times a
// second per node: five lanes, the most a sealed wide packet fits a datagram with. Beside it, in
// the same sitting, the crypto alone over the same bytes: the session record's seal
// (ChaCha20-Poly1305) and the HMAC-SHA256 tag of the old tagged form.
#include <benchmark/benchmark.h>

#include <vector>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Wire.hpp"

namespace {

constexpr int kLanes = 5;
constexpr std::size_t kPlainBytes = NodeWire::unsignedPacketBytes(NodeWire::PacketKind::twk3, kLanes);

NodeRecord::Key recordKey() {
  NodeRecord::Key key;
  key.bytes.fill(0x42);
  key.sid = {1, 2, 3, 4};
  return key;
}

}  // namespace

static void BM_BuildAndSealTwk3FiveLanes(benchmark::State& state) {
  NodeRecord::Cipher cipher;
  const NodeRecord::Key key = recordKey();
  const NodeWire::Seal seal{&cipher, &key};
  std::vector<float> frames(NodeWire::kFramesPerPacket * kLanes);
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = float(i % 97) / 97.0f - 0.5f;
  std::vector<uint8_t> out(NodeWire::kMaxPacketBytes);
  uint32_t seq = 0;
  for (auto _ : state) {
    NodeWire::AudioHeader h{seq++, kLanes, false, true, 123456789};
    benchmark::DoNotOptimize(NodeWire::writeAudioPacket(out, NodeWire::PacketKind::twk3, h, frames, &seal));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAndSealTwk3FiveLanes);

static void BM_SealOnlyTwk3FiveLanes(benchmark::State& state) {
  NodeRecord::Cipher cipher;
  const NodeRecord::Key key = recordKey();
  std::vector<uint8_t> out(NodeRecord::sealedBytes(kPlainBytes), 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cipher.seal(out, kPlainBytes, key, ++counter));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}
BENCHMARK(BM_SealOnlyTwk3FiveLanes);

static void BM_HmacTagOnlyTwk3FiveLanes(benchmark::State& state) {
  std::vector<uint8_t> keyBytes(32, 0x42);
  NetNodeSign::Key key(keyBytes);
  std::vector<uint8_t> out(kPlainBytes + NetNodeSign::kTagBytes, 0x5a);
  for (auto _ : state) {
    NetNodeSign::sign(out, kPlainBytes, key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPlainBytes));
}
BENCHMARK(BM_HmacTagOnlyTwk3FiveLanes);
