// The measuring half of bench/sync/array_in_time.sh (which starts the private audio graph, one
// mono sink per speaker, the recording sink whose channels carry the speakers' monitors, and then
// this program inside that graph).
//
// For each array size of --nodes (default 2, 4, 8, 16) it starts that many quillary-node
// processes, each playing into its own sink (--speakers PREFIX: PREFIX1 … PREFIXn), the last of
// them with its clock skewed by --ppm (default +100) and offset; the host's real node sender (the
// tests' SenderFeed, on the hub thread) streams one band-limited noise signal to all of them. A
// capture stream on the recording sink (--record) stores every speaker in one graph. After a
// settling time it records for --measure seconds and prints, per array size: for every 1 s
// window the offset of each speaker against the first (cross-correlation with sub-sample
// interpolation), the spread between the earliest and the latest speaker (the worst pair of that
// window) as its median, p99 and maximum, the skewed node's offset against the first node, each
// node process's CPU share (the busiest and the median), and the CPU share of the host's sending
// thread. The goal, checked per size (exit status 1 when one misses it): the worst pair's p99 at
// most 10 µs up to 8 nodes and 15 µs at 16.
#include <dirent.h>
#include <pipewire/pipewire.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SyncRecording.hpp"
#include "nodeprog/support/NodeProcess.hpp"
#include "nodeprog/support/SenderFeed.hpp"
#include "nodes/send/Sender.hpp"

namespace {

using namespace SyncBench;

constexpr double kSkewOffsetUs = 123456789;
constexpr int kOffsetReach = 4800;  // ±100 ms
constexpr double kMatchFloor = 0.1;

struct Options {
  std::string record = "array-rec", speakers = "array-";
  std::vector<int> sizes = {2, 4, 8, 16};
  double settleS = 15, measureS = 30, ppm = 100;
  std::string logDir = ".";
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--record") o.record = v;
    else if (k == "--speakers") o.speakers = v;
    else if (k == "--settle") o.settleS = std::atof(v.c_str());
    else if (k == "--measure") o.measureS = std::atof(v.c_str());
    else if (k == "--ppm") o.ppm = std::atof(v.c_str());
    else if (k == "--log-dir") o.logDir = v;
    else if (k == "--nodes") {
      o.sizes.clear();
      for (const auto& n : split(v)) {
        const int size = std::atoi(n.c_str());
        if (size < 2 || size > 16) return std::nullopt;
        o.sizes.push_back(size);
      }
    } else return std::nullopt;
  }
  if (o.sizes.empty() || o.settleS < 1 || o.measureS < 3 || !(std::fabs(o.ppm) <= 1000)) return std::nullopt;
  return o;
}

// CPU time (s) of this process's threads whose name starts with prefix.
double threadCpuSeconds(const std::string& prefix) {
  double total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm.rfind(prefix, 0) != 0) continue;
    double ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total += ns / 1e9;
  }
  ::closedir(dir);
  return total;
}

struct Spread {
  std::vector<double> worstUs;   // per measured window: the latest speaker minus the earliest
  std::vector<double> skewedUs;  // per measured window: the skewed (last) node minus the first
  int windows = 0;
};

// Per 1 s window: each speaker's offset against the first; a window in which a speaker did not
// match the first is counted, not measured. Every window's offsets go to the log.
Spread measure(const Recorder& r, int speakers) {
  Spread out;
  const std::size_t window = std::size_t(kRate), frames = r.frames();
  for (std::size_t from = kOffsetReach; from + window + kOffsetReach <= frames; from += window) {
    ++out.windows;
    const auto x = channel(r, 0, from, window);
    double lo = 0, hi = 0, last = 0;
    bool whole = true;
    std::fprintf(stderr, "window %d:", out.windows);
    for (int c = 1; c < speakers; ++c) {
      const Peak p = bestLag(x, channel(r, c, from - kOffsetReach, window + 2 * kOffsetReach), -kOffsetReach);
      const double us = p.lag / kRate * 1e6;
      std::fprintf(stderr, " %+.1f", us);
      if (p.score < kMatchFloor) whole = false;
      lo = std::min(lo, us);
      hi = std::max(hi, us);
      last = us;
    }
    std::fprintf(stderr, "%s\n", whole ? "" : " (a speaker did not match)");
    if (!whole) continue;
    out.worstUs.push_back(hi - lo);
    out.skewedUs.push_back(last);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--record SINK] [--speakers PREFIX] [--nodes N,N,... (2 to 16)] [--settle S] [--measure S] "
                 "[--ppm P] [--log-dir DIR]\n",
                 argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  pw_init(&argc, &argv);
  const Signal signal;
  int channels = 0;
  for (int n : options->sizes) channels = std::max(channels, n);

  std::string error;
  Recorder recorder(options->record, channels);
  if (!recorder.start(&error)) {
    std::fprintf(stderr, "array in time: %s\n", error.c_str());
    return 1;
  }
  std::printf("%-5s %7s %9s %9s %9s %11s %11s %9s %9s %9s  %s\n", "nodes", "windows", "worst_p50", "worst_p99",
              "worst_max", "skewed_p99", "skewed_med", "node_max", "node_med", "host_snd", "load");
  int failures = 0;
  for (const int size : options->sizes) {
    std::vector<std::unique_ptr<NodeProcess>> nodes;
    std::vector<SenderFeed::Target> targets;
    for (int i = 0; i < size; ++i) {
      std::vector<std::string> args = {"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--channels",
                                       "1", "--output", "device", "--device", options->speakers + std::to_string(i + 1)};
      if (i == size - 1 && options->ppm != 0)
        args.insert(args.end(), {"--clock-ppm", std::to_string(options->ppm), "--clock-offset-us",
                                 std::to_string(kSkewOffsetUs)});
      nodes.push_back(std::make_unique<NodeProcess>(
          args, options->logDir + "/node-" + std::to_string(size) + "-" + std::to_string(i + 1) + ".log"));
      if (!nodes.back()->started()) {
        std::fprintf(stderr, "array in time: a quillary-node did not start (see %s)\n", options->logDir.c_str());
        return 1;
      }
      targets.push_back({*nodes.back()->audioAddress(), std::nullopt});
    }
    SenderFeed feed(targets);
    feed.setSignal([&signal](int64_t frame) { return signal(frame); });
    if (!feed.start(&error)) {
      std::fprintf(stderr, "array in time: %s\n", error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options->settleS));

    std::vector<std::optional<double>> before;
    for (auto& n : nodes) before.push_back(cpuSeconds(n->pid()));
    const std::string sending = NetNodeSender::multiplexLatched() ? NetNodeSender::kHubThreadName
                                                                  : NetNodeSender::kThreadNamePrefix;
    const double hostBefore = threadCpuSeconds(sending);
    const auto wallFrom = std::chrono::steady_clock::now();
    recorder.arm(options->measureS + 2);
    std::this_thread::sleep_for(std::chrono::duration<double>(options->measureS));
    recorder.disarm();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallFrom).count();
    const double hostShare = 100.0 * (threadCpuSeconds(sending) - hostBefore) / wall;
    std::vector<double> nodeShares;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto after = cpuSeconds(nodes[i]->pid());
      if (before[i] && after) nodeShares.push_back(100.0 * (*after - *before[i]) / wall);
    }
    const std::string load = loadAverage();
    for (int i = 0; i < size; ++i) {
      const NetNodeSender& s = feed.sender(i);
      std::fprintf(stderr, "%d nodes: sender %d: clock %s, %s, margin %d ms\n", size, i + 1,
                   s.clockLocked() ? "locked" : "not locked", s.stats().rt.label().c_str(),
                   s.jitterMarginMs() + s.zoneLagMs());
    }
    feed.stop();
    for (auto& n : nodes) n->stop();

    std::fprintf(stderr, "%d nodes, offsets of speakers 2 to %d against speaker 1 (us):\n", size, size);
    const Spread spread = measure(recorder, size);
    const double worstP99 = quantile(spread.worstUs, 0.99);
    std::printf("%-5d %3zu/%-3d %9.1f %9.1f %9.1f %11.1f %+11.1f %8.1f%% %8.1f%% %8.2f%%  %s\n", size,
                spread.worstUs.size(), spread.windows, quantile(spread.worstUs, 0.5), worstP99,
                quantile(spread.worstUs, 1.0), quantile(sizesOf(spread.skewedUs), 0.99),
                quantile(spread.skewedUs, 0.5), quantile(nodeShares, 1.0), quantile(nodeShares, 0.5), hostShare,
                load.c_str());
    const double goal = size <= 8 ? 10 : 15;
    const bool met = !spread.worstUs.empty() && worstP99 <= goal &&
                     spread.worstUs.size() * 10 >= std::size_t(spread.windows) * 9;
    std::printf("%-5d goal (the worst pair's p99 %.1f <= %.0f us, the node at %+.0f ppm included; nine windows in "
                "ten measured): %s\n",
                size, worstP99, goal, options->ppm, met ? "met" : "not met");
    if (!met) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
