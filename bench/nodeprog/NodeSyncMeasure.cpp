// Output alignment of two quillary-node processes on loopback, measured from their capture
// files: the set-up of the acceptance test (one node clock 100 ppm fast with a 3 ms pipeline,
// wide packets with healing, every 100th original lost), fed by the sender stand-in, left 15 s
// to converge and then measured for 30 s. Reports the median and 99th percentile of the offset
// between the two nodes' outputs (counters offset_p50_us, offset_p99_us) and prints them, plus
// each node's own share: how far its output was from the deadlines it was sent. Run twice:
// with the stand-in taking time-sync reply arrivals from kernel receive stamps, and polling
// them from its send loop as the host's sender pass does.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "nodeprog/support/CaptureAnalysis.hpp"
#include "nodeprog/support/NodeFeeder.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/NodeClock.hpp"
#include "platform/Paths.hpp"

namespace {

constexpr double kSettleS = 15, kMeasureS = 30;

std::vector<std::string> nodeArgs(const std::string& capture, double ppm, double pipelineMs) {
  return {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--channels", "1", "--playout-ms", "250", "--capture",
          capture, "--drop-every", "100", "--clock-ppm", std::to_string(ppm), "--clock-offset-us",
          ppm != 0 ? "123456789" : "0", "--pipeline-ms", std::to_string(pipelineMs)};
}

void BM_TwoNodeOutputOffset(benchmark::State& state) {
  for (auto _ : state) {
    const auto dir = Paths::makeTempDir("node-sync-measure");
    const std::string capA = (dir / "a.cap").string(), capB = (dir / "b.cap").string();
    double p50 = NAN, p99 = NAN, worst = NAN;
    int jumps = -1;
    double nodeP99[2] = {NAN, NAN};
    {
      NodeProcess a(nodeArgs(capA, 0, 0)), b(nodeArgs(capB, 100, 3));
      if (!a.started() || !b.started()) {
        state.SkipWithError("the node program did not start");
        break;
      }
      NodeFeeder::Config fc;
      fc.kernelReceiveTimes = state.range(0) != 0;
      fc.nodes = {{*a.audioAddress(), std::nullopt}, {*b.audioAddress(), std::nullopt}};
      NodeFeeder feeder(fc);
      if (!feeder.start()) {
        state.SkipWithError("the feeder did not start");
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS + kMeasureS + 0.5));
      for (NodeProcess* n : {&a, &b})
        if (auto line = queryStatus(*n->audioAddress())) std::printf("node status: %s\n", line->c_str());
      feeder.stop();
      a.stop();
      b.stop();
      auto ta = CaptureTrack::load(capA), tb = CaptureTrack::load(capB);
      if (ta && tb) {
        const double from = double(feeder.startHostNs()) / 1000.0 + kSettleS * 1e6;
        const double to = from + kMeasureS * 1e6;
        auto offsets = outputOffsetsUs(*ta, *tb, from, to, 100);
        p50 = absQuantile(offsets, 0.5);
        p99 = absQuantile(offsets, 0.99);
        worst = absQuantile(offsets, 1.0);
        jumps = ta->jumps(from, to) + tb->jumps(from, to);
        // Each node's own share: how far its output was from the deadlines it was sent.
        const NodeClock clocks[2] = {NodeClock(), NodeClock(123456789, 100)};
        for (int n = 0; n < 2; ++n) {
          std::vector<double> errors;
          for (double t = from; t < to; t += 1000)
            if (auto e = deadlineErrorUs(n == 0 ? *ta : *tb, feeder, n, clocks[n], t, 250000)) errors.push_back(*e);
          nodeP99[n] = absQuantile(errors, 0.99);
        }
        for (const auto* t : {&*ta, &*tb}) {
          double last = -1e18;
          for (double at : t->jumpTimes(from, to)) {
            if (at - last > 100000) std::printf("%s output jumps at %.3f s\n", t == &*ta ? "first" : "second", (at - from) / 1e6);
            last = at;
          }
        }
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::printf("reply times %s\n", state.range(0) ? "from kernel receive stamps" : "polled by the send loop");
    std::printf("node output offset over %.0f s: median %.1f us, p99 %.1f us, max %.1f us, gaps or repeats %d\n",
                kMeasureS, p50, p99, worst, jumps);
    std::printf("each node against its deadlines: p99 %.1f us and %.1f us\n", nodeP99[0], nodeP99[1]);
    state.counters["offset_p50_us"] = p50;
    state.counters["offset_p99_us"] = p99;
    state.counters["offset_max_us"] = worst;
    state.counters["jumps"] = jumps;
    state.counters["deadline_p99_us_a"] = nodeP99[0];
    state.counters["deadline_p99_us_b"] = nodeP99[1];
  }
}
// Argument 1: reply arrival times from the kernel's receive stamps; 0: polled by the send loop.
BENCHMARK(BM_TwoNodeOutputOffset)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
