/*
 * Turns a recording of two speakers into figures and prints them as a table row. measurePair steps
 * through the recording in one-second windows, correlating one channel with the other for the
 * offset and, in some windows, with the regenerated source signal for latency. printRow then
 * reduces the stored offsets to quantiles, with the CPU shares from cpuShare beside them.
 */
#include "PairMeasure.hpp"

#include <cmath>
#include <cstdio>

namespace SyncBench {

PairResult measurePair(const char* label, const Recorder& r, int a, int b, const Signal& signal,
                       uint64_t sourceStartNs) {
  PairResult out;
  const std::size_t window = std::size_t(kRate), frames = r.frames();
  std::vector<double> latencies;
  // Both ends leave room for the wider stretch of channel b, so a recording under 57,600 frames
  // (4,800 + 48,000 + 4,800) gives no window.
  for (std::size_t from = kOffsetReach; from + window + kOffsetReach <= frames; from += window) {
    ++out.windows;
    const auto x = channel(r, a, from, window);
    const auto y = channel(r, b, from - kOffsetReach, window + 2 * kOffsetReach);
    const Peak p = bestLag(x, y, -kOffsetReach);
    // A lag of 48 frames is stored as 1,000 µs.
    if (p.score >= kMatchFloor) out.offsetsUs.push_back(p.lag / kRate * 1e6);
    std::fprintf(stderr, "%s window %d: offset %+.1f us (peak %.3f)\n", label, out.windows, p.lag / kRate * 1e6, p.score);

    // The count is already raised here, so windows 1, 5, 9 and so on go on to the latency search.
    if (out.windows % 4 != 1) continue;
    // Latency: find the recorded window's frames in the source, up to 4 s before its recording
    // (the table shows the first speaker's; the log both).
    const auto at = r.hostNsOf(from);
    if (!at) continue;
    const double sourceFrame = (*at - double(sourceStartNs)) * kRate / 1e9;
    const auto first = int64_t(std::floor(sourceFrame)) - kLatencyReach;
    // The search span would begin before source frame 0, so windows recorded within 4 s of the
    // source's start give no latency.
    if (first < 0) continue;
    std::vector<float> src(window + kLatencyReach);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = signal(first + int64_t(i));
    for (int speaker = 0; speaker < 2; ++speaker) {
      const Peak s = bestLag(speaker == 0 ? x : channel(r, b, from, window), src, 0);
      const double matchedFrame = double(first) + s.lag;
      const double latencyMs = (*at - (double(sourceStartNs) + matchedFrame * 1e9 / kRate)) / 1e6;
      std::fprintf(stderr, "%s window %d: speaker %d latency %.3f ms (peak %.3f)\n", label, out.windows, speaker + 1,
                   latencyMs, s.score);
      if (speaker == 0 && s.score >= kMatchFloor) latencies.push_back(latencyMs);
    }
  }
  out.latencyMs = quantile(latencies, 0.5);
  return out;
}

std::optional<double> cpuShare(const std::optional<double>& before, const std::optional<double>& after,
                               double seconds) {
  // CPU time rising from 2.0 to 2.5 s over 10 s gives 5%.
  if (!before || !after) return std::nullopt;
  return 100.0 * (*after - *before) / seconds;
}

std::string cpuText(const std::optional<double>& share) {
  if (!share) return "gone";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *share);
  return text;
}

void printRow(const std::string& phase, const char* system, const char* pair, const PairResult& r,
              const std::optional<double>& cpu1, const std::optional<double>& cpu2) {
  // Sizes drop the sign, so offsets of -8 and +8 µs both count as 8 in the spread.
  const std::vector<double> sizes = sizesOf(r.offsetsUs);
  std::printf("%-7s %-9s %-4s %3zu/%-3d %+10.1f %9.1f %9.1f %9.1f %9.1f %+9.1f %10.1f %8s %8s\n", phase.c_str(), system,
              pair, r.offsetsUs.size(), r.windows, quantile(r.offsetsUs, 0.5), quantile(sizes, 0.5),
              quantile(sizes, 0.95), quantile(sizes, 0.99), quantile(sizes, 1.0),
              r.offsetsUs.empty() ? NAN : r.offsetsUs.front(), r.latencyMs, cpuText(cpu1).c_str(),
              cpuText(cpu2).c_str());
}

}  // namespace SyncBench
