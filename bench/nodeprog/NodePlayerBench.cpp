// Cost of one output block of the node's player (120 frames, steering and resampling a timed
// stream), per block and per frame.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "nodeprog/NodePlayer.hpp"
#include "nodeprog/NodeReceiver.hpp"

namespace {

void BM_NodePlayerRender(benchmark::State& state) {
  const int channels = int(state.range(0));
  auto buffer = std::make_unique<DeadlineBuffer>();
  NodeStatus status;
  NodeReceiver receiver({}, *buffer, status);
  NodeClock clock(0, 100);
  NodePlayer player({channels, 40000}, *buffer, status, clock);
  std::vector<float> frames(60 * std::size_t(channels), 0.1f), out(120 * std::size_t(channels));
  std::vector<uint8_t> pkt(NodeWire::kMaxPacketBytes);
  const double nsPerFrame = 1e9 / 48000.0;
  int64_t seq = 0, block = 0;
  const double startNs = 1e9;
  for (auto _ : state) {
    // Time advances by block count, 2.5 ms for each 120 frames, and not by the wall clock. The
    // stream's timing is therefore the same however fast the machine renders.
    const double heardNs = startNs + double(block * 120) * nsPerFrame;
    // Each 60-frame packet is due 40 ms after its place in the stream and is handed over once that
    // is at most 30 ms away. Packet 0 thus arrives about 10 ms in, around block 4; from then on a
    // block takes in about two packets. Building and receiving them is part of the measured time.
    while (startNs + double(seq * 60) * nsPerFrame + 40e6 - 30e6 <= heardNs) {
      NodeWire::AudioHeader h;
      h.sequence = uint32_t(seq);
      h.lanes = channels;
      h.restart = seq == 0;
      h.timed = true;
      // The deadline is converted from host time to the node clock's reading, while render below
      // is given host time.
      h.playoutUs = uint64_t(clock.fromHostNs(uint64_t(startNs + double(seq * 60) * nsPerFrame + 40e6)));
      auto len = NodeWire::writeAudioPacket(pkt, NodeWire::PacketKind::twk3, h, frames, nullptr);
      receiver.onAudio({pkt.data(), len}, 0);
      ++seq;
    }
    player.render(out.data(), 120, uint64_t(heardNs), nsPerFrame);
    benchmark::DoNotOptimize(out.data());
    ++block;
  }
  state.SetItemsProcessed(state.iterations() * 120);
  state.counters["frames"] = benchmark::Counter(double(state.iterations() * 120), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NodePlayerRender)->Arg(1)->Arg(2)->Arg(6);

}  // namespace
