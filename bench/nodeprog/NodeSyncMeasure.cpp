// Output alignment of two quillary-node processes on loopback, measured from their capture
// files: the set-up of the acceptance test (one node clock 100 ppm fast with a 3 ms pipeline,
// wide packets with healing, every 100th original lost), fed by the host's node sender (listed
// nodes, their status polled, a pacer staging a ramp every 512 frames), left 15 s to converge
// and then measured for 30 s. Reports the median and 99th percentile of the offset between the
// two nodes' outputs (counters offset_p50_us, offset_p99_us) and prints them, plus each node's
// own share: how far its output was from its ideal deadlines (the node-clock reading of the
// frame's host time plus the playout delay), which folds in the sender's clock-fit error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "nodeprog/support/CaptureAnalysis.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/send/Sender.hpp"
#include "nodeprog/NodeClock.hpp"
#include "platform/Paths.hpp"

namespace {

constexpr double kSettleS = 15, kMeasureS = 30;

std::vector<std::string> nodeArgs(const std::string& capture, double ppm, double pipelineMs) {
  return {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels", "1", "--playout-ms", "250", "--capture",
          capture, "--drop-every", "100", "--clock-ppm", std::to_string(ppm), "--clock-offset-us",
          ppm != 0 ? "123456789" : "0", "--pipeline-ms", std::to_string(pipelineMs)};
}

void BM_TwoNodeOutputOffset(benchmark::State& state) {
  // The sender and its status pollers read and write user defaults (the multiplex choice, the
  // node address cache): keep them in the scratch folder, away from the user's.
  const auto scratch = Paths::makeTempDir("node-sync-home");
  setenv("HOME", (scratch / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  std::filesystem::create_directories(scratch / "home");
  for (auto _ : state) {
    const auto dir = Paths::makeTempDir("node-sync-measure");
    const std::string capA = (dir / "a.cap").string(), capB = (dir / "b.cap").string();
    double p50 = NAN, p99 = NAN, worst = NAN;
    int jumps = -1;
    double nodeP99[2] = {NAN, NAN}, nodeMedian[2] = {NAN, NAN};
    {
      NodeProcess a(nodeArgs(capA, 0, 0)), b(nodeArgs(capB, 100, 3));
      if (!a.started() || !b.started()) {
        state.SkipWithError("the node program did not start");
        break;
      }
      SenderFeed feeder({{*a.audioAddress(), std::nullopt}, {*b.audioAddress(), std::nullopt}});
      if (!feeder.start()) {
        state.SkipWithError("a node did not answer STAT");
        break;
      }
      std::this_thread::sleep_for(std::chrono::duration<double>(kSettleS + kMeasureS + 0.5));
      for (NodeProcess* n : {&a, &b})
        if (auto line = queryStatus(*n->audioAddress())) std::printf("node status: %s\n", line->c_str());
      double delayUs[2];
      for (int n = 0; n < 2; ++n) {
        const NetNodeSender& s = feeder.sender(n);
        delayUs[n] = 250000.0 + 1000.0 * (s.jitterMarginMs() + s.zoneLagMs());
        std::printf("sender %d: clock %s, %s, sender margin %d ms\n", n, s.clockLocked() ? "locked" : "not locked",
                    s.stats().rt.label().c_str(), s.jitterMarginMs() + s.zoneLagMs());
      }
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
        // Each node's own share: how far its output was from its ideal deadlines.
        const NodeClock clocks[2] = {NodeClock(), NodeClock(123456789, 100)};
        for (int n = 0; n < 2; ++n) {
          std::vector<double> errors;
          for (double t = from; t < to; t += 1000)
            if (auto e = deadlineErrorUs(n == 0 ? *ta : *tb, feeder.startHostNs(), clocks[n], t, delayUs[n])) errors.push_back(*e);
          nodeP99[n] = absQuantile(errors, 0.99);
          if (!errors.empty()) {
            std::nth_element(errors.begin(), errors.begin() + long(errors.size() / 2), errors.end());
            nodeMedian[n] = errors[errors.size() / 2];
          }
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
    std::printf("node output offset over %.0f s: median %.1f us, p99 %.1f us, max %.1f us, gaps or repeats %d\n",
                kMeasureS, p50, p99, worst, jumps);
    std::printf("each node against its ideal deadlines: median %+.1f us and %+.1f us, |p99| %.1f us and %.1f us\n",
                nodeMedian[0], nodeMedian[1], nodeP99[0], nodeP99[1]);
    // The sender adds the node's playout delay in node time, so a node whose clock runs fast
    // hears each frame earlier by delay × drift (250 ms × 100 ppm = 25 µs) on top of these.
    state.counters["offset_p50_us"] = p50;
    state.counters["offset_p99_us"] = p99;
    state.counters["offset_max_us"] = worst;
    state.counters["jumps"] = jumps;
    state.counters["deadline_p99_us_a"] = nodeP99[0];
    state.counters["deadline_p99_us_b"] = nodeP99[1];
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}
BENCHMARK(BM_TwoNodeOutputOffset)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
