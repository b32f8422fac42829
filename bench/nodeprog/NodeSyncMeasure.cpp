// Output alignment of two quillary-node processes on loopback, measured from their capture
// files: the set-up of the acceptance test (one node clock 100 ppm fast with a 3 ms pipeline,
// wide packets with healing, every 100th original lost), fed by the sender stand-in, left 15 s
// to converge and then measured for 30 s. Reports the median and 99th percentile of the offset
// between the two nodes' outputs (counters offset_p50_us, offset_p99_us) and prints them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "nodeprog/support/CaptureAnalysis.hpp"
#include "nodeprog/support/NodeFeeder.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "platform/Paths.hpp"

namespace {

constexpr double kSettleS = 15, kMeasureS = 30;

std::vector<std::string> nodeArgs(const std::string& capture, double ppm, double pipelineMs) {
  return {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--channels", "1", "--playout-ms", "150", "--capture",
          capture, "--drop-every", "100", "--clock-ppm", std::to_string(ppm), "--clock-offset-us",
          ppm != 0 ? "123456789" : "0", "--pipeline-ms", std::to_string(pipelineMs)};
}

void BM_TwoNodeOutputOffset(benchmark::State& state) {
  for (auto _ : state) {
    const auto dir = Paths::makeTempDir("node-sync-measure");
    const std::string capA = (dir / "a.cap").string(), capB = (dir / "b.cap").string();
    double p50 = NAN, p99 = NAN, worst = NAN;
    int jumps = -1;
    {
      NodeProcess a(nodeArgs(capA, 0, 0)), b(nodeArgs(capB, 100, 3));
      if (!a.started() || !b.started()) {
        state.SkipWithError("the node program did not start");
        break;
      }
      NodeFeeder::Config fc;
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
    std::printf("node output offset over %.0f s: median %.1f us, p99 %.1f us, max %.1f us, gaps or repeats %d\n",
                kMeasureS, p50, p99, worst, jumps);
    state.counters["offset_p50_us"] = p50;
    state.counters["offset_p99_us"] = p99;
    state.counters["offset_max_us"] = worst;
    state.counters["jumps"] = jumps;
  }
}
BENCHMARK(BM_TwoNodeOutputOffset)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
