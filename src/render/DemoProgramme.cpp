/*
 * Builds one table of timed cues on first use, sweeps laid end to end plus a separate train of LFE
 * pulses, and answers everything from it. lanes() and walkLane() look up a time in seconds, while
 * render() writes the same cues as samples, one buffer per lane.
 */
#include "render/DemoProgramme.hpp"

#include <cmath>

namespace DemoProgramme {

std::string_view toRaw(Lane lane) {
  switch (lane) {
    case Lane::L: return "L";
    case Lane::R: return "R";
    case Lane::C: return "C";
    case Lane::LFE: return "LFE";
    case Lane::Ls: return "Ls";
    case Lane::Rs: return "Rs";
  }
  return "L";
}

const std::vector<Cue>& cues() {
  static const std::vector<Cue> table = [] {
    std::vector<Cue> c;
    for (size_t i = 0; i < walkOrder.size(); ++i) {
      c.push_back(Cue{walkOrder[i], kWalkStart + kWalkStep * double(i),
                      kWalkStart + kWalkStep * double(i + 1), Kind::sweep});
    }
    // The last pulse, i = 9, starts at 0.25 + 8.55 = 8.8 s and ends at 9.1 s.
    for (int i = 0; i < 10; ++i) {
      const double start = 0.25 + 0.95 * i;
      c.push_back(Cue{Lane::LFE, start, start + 0.3, Kind::pulse});
    }
    return c;
  }();
  return table;
}

std::set<Lane> lanes(double t) {
  std::set<Lane> out;
  for (const Cue& c : cues()) {
    if (c.start <= t && t < c.end) out.insert(c.lane);
  }
  return out;
}

std::optional<Lane> walkLane(double t) {
  for (const Cue& c : cues()) {
    // LFE pulses run on their own timing, so they are passed over here. The end is exclusive: at
    // the instant one sweep ends, the next is already the answer.
    if (c.lane != Lane::LFE && c.start <= t && t < c.end) return c.lane;
  }
  return std::nullopt;
}

namespace {

// A log sweep kSweepFromHz → kSweepToHz over [0, n) with raised-cosine fades at both ends.
void writeSweep(float* dst, int n) {
  const double dur = n / kSampleRate;
  const double k = std::log(kSweepToHz / kSweepFromHz);
  const int fade = int(kSweepFadeS * kSampleRate);
  for (int i = 0; i < n; ++i) {
    const double t = i / kSampleRate;
    // The integral of a frequency growing as kSweepFromHz * exp(t / dur * k): the phase is 0 at t
    // = 0, and the frequency reaches kSweepToHz at t = dur.
    const double phase = 2 * M_PI * kSweepFromHz * dur / k * (std::exp(t / dur * k) - 1);
    double g = 1;
    if (i < fade) g = 0.5 - 0.5 * std::cos(M_PI * i / fade);
    if (n - 1 - i < fade) g = std::min(g, 0.5 - 0.5 * std::cos(M_PI * (n - 1 - i) / fade));
    dst[i] = float(kSweepAmplitude * g * std::sin(phase));
  }
}

// A 55 Hz burst under a Hann window over [0, n).
void writePulse(float* dst, int n) {
  for (int i = 0; i < n; ++i) {
    // Dividing by n - 1 puts the window at zero on both the first and the last sample, so n must
    // be at least 2.
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
    dst[i] = float(kPulseAmplitude * w * std::sin(2 * M_PI * kPulseHz * i / kSampleRate));
  }
}

}  // namespace

std::vector<std::vector<float>> render() {
  std::vector<std::vector<float>> out(allCases.size(), std::vector<float>(size_t(kFrames), 0.f));
  for (const Cue& c : cues()) {
    const int from = int(std::lround(c.start * kSampleRate));
    const int to = std::min(kFrames, int(std::lround(c.end * kSampleRate)));
    if (to <= from) continue;
    // The lane's enum value picks the buffer, so it must be below allCases.size().
    float* dst = out[size_t(c.lane)].data() + from;
    if (c.kind == Kind::sweep) writeSweep(dst, to - from);
    else writePulse(dst, to - from);
  }
  return out;
}

}  // namespace DemoProgramme

template <>
std::optional<DemoProgramme::Lane> fromRaw<DemoProgramme::Lane>(std::string_view text) {
  for (DemoProgramme::Lane l : DemoProgramme::allCases) {
    if (DemoProgramme::toRaw(l) == text) return l;
  }
  return std::nullopt;
}
