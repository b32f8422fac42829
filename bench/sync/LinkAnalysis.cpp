/*
 * Turns a recording's samples and per-frame host times into findings about a speaker link. Two
 * scans cut a channel into 10 ms blocks and join bad blocks into holes, one by correlation with
 * the source, the other by level. The silences can then be folded into the intervals between
 * status replies and compared with what was counted there, first interval by interval, then across
 * neighbouring pairs. Separately, the lag between two channels is followed after each stall until
 * it settles. The functions share no state and report times in the recording's host nanoseconds.
 */
#include "LinkAnalysis.hpp"

#include <algorithm>
#include <cmath>

#include "SyncRecording.hpp"

namespace sync_bench {

using SyncBench::bestLag;
using SyncBench::Peak;

namespace {

// Nothing is bounds-checked here: the caller must keep from + count within the recording.
std::vector<float> channel(const Recording& r, int ch, std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = r.sample(from + i, ch);
  return out;
}

// The first frame heard at or after a host time (frames when none).
std::size_t frameAt(const Recording& r, double hostNs) {
  std::size_t lo = 0, hi = r.frames;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const auto at = r.hostNsOf(mid);
    // A frame without a host time is treated as too early, so the search moves right past it. The
    // halving relies on host times that never decrease.
    if (!at || *at < hostNs) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

std::vector<Hole> holesIn(const Recording& r, int ch, const std::function<float(int64_t)>& signal, uint64_t sourceStartNs,
                          double latencyMs, double minMs) {
  const std::size_t block = std::size_t(r.rate / 100);
  std::vector<Hole> holes;
  double runStartNs = -1;
  int run = 0;
  auto close = [&] {
    // Length is blocks times 10 ms, so five failed blocks just reach a 50 ms minimum. Blocks
    // skipped for want of a host time add nothing and do not end the run.
    if (run > 0 && run * 10.0 >= minMs) holes.push_back({runStartNs, run * 10.0});
    run = 0;
  };
  for (std::size_t from = 0; from + block <= r.frames; from += block) {
    const auto at = r.hostNsOf(from);
    if (!at) continue;
    // The source frames heard in this block (to the nearest frame: a correlation of a half).
    const double sourceFrame = (*at - latencyMs * 1e6 - double(sourceStartNs)) * r.rate / 1e9;
    const int64_t first = int64_t(std::llround(sourceFrame));
    if (first < 0) continue;
    // The best match within ±2 ms of it: a speaker whose clock fit is off by a ms still plays.
    constexpr int kSlack = 96;
    // Keeps first + lag from going below zero in the search, so the signal is never asked for a
    // frame before its start.
    if (first < kSlack) continue;
    std::vector<double> x(block);
    double xx = 0;
    for (std::size_t i = 0; i < block; ++i) {
      x[i] = r.sample(from + i, ch);
      xx += x[i] * x[i];
    }
    double best = 0;
    // A block of pure zeros has xx of 0 and skips the search; best stays 0 and the block counts as
    // not carried, which also avoids dividing by zero.
    for (int lag = -kSlack; lag <= kSlack && xx > 0; ++lag) {
      double xy = 0, yy = 0;
      for (std::size_t i = 0; i < block; ++i) {
        const double y = signal(first + lag + int64_t(i));
        xy += x[i] * y;
        yy += y * y;
      }
      if (yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    const bool carried = best >= 0.5;
    if (carried) {
      close();
    } else {
      if (run == 0) runStartNs = *at;
      run += 1;
    }
  }
  close();
  return holes;
}

std::vector<Hole> silencesIn(const Recording& r, int ch, double sourceRms, double minMs) {
  const std::size_t block = std::size_t(r.rate / 100);
  const double quiet = sourceRms * sourceRms * 1e-4 * double(block);  // a block's energy at -40 dB
  std::vector<Hole> holes;
  double runStartNs = -1;
  int run = 0;
  auto close = [&] {
    // Ten silent blocks give 110 ms starting 10 ms before the first of them. The added 10 ms
    // counts towards the minimum, so four silent blocks already make a 50 ms hole.
    if (run > 0 && run * 10.0 + 10.0 >= minMs) holes.push_back({runStartNs - 10e6, run * 10.0 + 10.0});
    run = 0;
  };
  for (std::size_t from = 0; from + block <= r.frames; from += block) {
    const auto at = r.hostNsOf(from);
    if (!at) continue;
    double energy = 0;
    for (std::size_t i = 0; i < block; ++i) energy += double(r.sample(from + i, ch)) * double(r.sample(from + i, ch));
    if (energy >= quiet) {
      close();
      continue;
    }
    if (run == 0) runStartNs = *at;
    run += 1;
  }
  close();
  return holes;
}

std::vector<PollInterval> foldIntoPolls(const std::vector<PollReply>& replies, const std::vector<Hole>& silences,
                                        const std::vector<std::pair<uint64_t, double>>& graphGaps, double countLeadMs,
                                        const std::function<std::optional<int64_t>(int64_t skipDelta)>& holeMs) {
  std::vector<PollInterval> out;
  // The first reply just opens the first interval and its skipDelta is not used; fewer than two
  // replies give no intervals.
  for (std::size_t i = 1; i < replies.size(); ++i) {
    PollInterval v;
    v.fromNs = replies[i - 1].atNs;
    v.toNs = replies[i].atNs;
    v.countedMs = holeMs(replies[i].skipDelta);
    for (const Hole& h : silences) {
      const double countedAtNs = h.startHostNs + (h.ms - countLeadMs) * 1e6;
      // Open at the start and closed at the end, so a silence counted exactly at a reply belongs
      // to the interval before it and not to both.
      if (v.fromNs < countedAtNs && countedAtNs <= v.toNs) {
        // Taking the first hit as the earliest, and the last as the latest, needs silences in time
        // order.
        if (v.heardSilences == 0) v.firstAfterFromMs = (countedAtNs - v.fromNs) / 1e6;
        v.lastBeforeToMs = (v.toNs - countedAtNs) / 1e6;
        v.heardSilences += 1;
        v.heardMs += h.ms;
      }
    }
    for (const auto& [at, ms] : graphGaps)
      if (v.fromNs < double(at) && double(at) <= v.toNs) v.graphGapMs += ms;
    out.push_back(v);
  }
  return out;
}

bool holeMatches(const PollInterval& v) {
  return holesMatch(v.heardMs, double(v.countedMs.value_or(0)), v.graphGapMs);
}

bool holesMatch(double heardMs, double countedMs, double graphGapMs) {
  // The tenth is taken of the heard length, so the arguments are not interchangeable: 300 heard
  // against 331 counted fails (31 > 30), while 331 against 300 passes (31 <= 33.1).
  return std::fabs(countedMs - heardMs) <= std::max(20.0, 0.1 * heardMs) + graphGapMs;
}

int holesAcrossAReply(const std::vector<PollInterval>& intervals, double edgeMs) {
  int pairs = 0;
  for (std::size_t i = 0; i + 1 < intervals.size(); ++i) {
    const PollInterval &a = intervals[i], &b = intervals[i + 1];
    if (holeMatches(a) || holeMatches(b)) continue;
    // The hole next to the reply between them was counted on the other side of it.
    const bool countedLater = a.heardSilences > 0 && a.lastBeforeToMs <= edgeMs && b.heardSilences == 0 && b.countedMs;
    const bool countedSooner = b.heardSilences > 0 && b.firstAfterFromMs <= edgeMs && a.heardSilences == 0 && a.countedMs;
    if ((countedLater || countedSooner) &&
        holesMatch(a.heardMs + b.heardMs, double(a.countedMs.value_or(0) + b.countedMs.value_or(0)),
                   a.graphGapMs + b.graphGapMs)) {
      ++pairs;
      // Steps past the partner too, so an interval belongs to at most one pair.
      ++i;
    }
  }
  return pairs;
}

std::vector<std::optional<double>> recoveryAfterStalls(const Recording& r, int a, int b,
                                                       const std::vector<std::pair<uint64_t, uint64_t>>& stalls,
                                                       double goalUs) {
  constexpr int kReach = 480;  // ±10 ms
  const std::size_t window = std::size_t(r.rate / 4);
  std::vector<std::optional<double>> out;
  for (const auto& [begin, end] : stalls) {
    (void)begin;
    std::optional<double> recovered;
    const std::size_t endFrame = frameAt(r, double(end));
    // Windows every 50 ms from the stall's end: the first good one from which every window for a
    // second is good.
    std::vector<std::pair<std::size_t, bool>> windows;
    // Starting no earlier than kReach keeps from - kReach from wrapping below zero. Windows run to
    // 6 s so that a start just under 5 s still has its full second to be judged by.
    for (std::size_t from = std::max<std::size_t>(endFrame, kReach);
         from + window + kReach <= r.frames && from < endFrame + std::size_t(6 * r.rate); from += window / 5) {
      const Peak p = bestLag(channel(r, a, from, window), channel(r, b, from - kReach, window + 2 * kReach), -kReach);
      windows.emplace_back(from, p.score >= 0.1 && std::fabs(p.lag / r.rate * 1e6) <= goalUs);
    }
    for (std::size_t i = 0; i < windows.size() && !recovered; ++i) {
      if (!windows[i].second) continue;
      bool holds = true;
      // At 48 kHz the step is 2,400 frames, so a second holds 20 windows; near the recording's end
      // fewer are checked.
      for (std::size_t j = i; j < windows.size() && windows[j].first < windows[i].first + std::size_t(r.rate); ++j)
        holds = holds && windows[j].second;
      const auto at = r.hostNsOf(windows[i].first + window);
      if (holds && at && windows[i].first < endFrame + std::size_t(5 * r.rate)) recovered = (*at - double(end)) / 1e9;
    }
    // One entry per stall, empty or not, because callers pair results with stalls by index.
    out.push_back(recovered);
  }
  return out;
}

}  // namespace sync_bench
