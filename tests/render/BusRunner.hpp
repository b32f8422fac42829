/*
 * Runs a stereo signal through a fresh 48 kHz ExtractionBus and measures what comes out. run()
 * applies the switches in Opts, processes the input call by call and copies the lanes into a Run.
 * comboEnergy and comboGain then measure weighted sums of those lanes, and inputEnergy gives a
 * reference that levelDB can turn into decibels. Unless told otherwise the measures start at frame
 * 48000, so a shorter run has nothing to measure.
 */
#pragma once
// Test driver for the extraction bus: feeds one 256-frame hop per call (or whole hops per call)
// and captures the 24 lanes (12 shipped, 12 sector-buffer) plus per-call state, like the sector
// instruments do.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "render/ExtractionBus.hpp"
#include "render/ExtractionSelfTest.hpp"

namespace busrun {

struct Opts {
  bool sectorsOn = true;
  float ceiling = 1.0f;
  bool probe = true;
  float sep = 1.0f;
  bool trifield = false;
  bool b31 = false;
  bool captureBands = false;
  bool captureSnaps = false;
  int call = 256;  // frames per call, a whole number of hops
};

// Lanes hold one value per frame, while the other vectors gain at most one entry per call; bands
// and snaps stay empty unless Opts asks for them.
struct Run {
  std::array<std::vector<float>, 24> lanes;
  std::vector<ExtractionBus::SectorBands> bands;
  std::vector<std::optional<SceneSnapshot>> snaps;
  std::vector<int64_t> sectorHops;
  std::vector<bool> live;
  std::vector<float> mix;
};

// Indices into Run::lanes: 0 to 11 come from lane(), 12 to 23 from secLane(), so kS = 14 is
// secLane(2).
enum : int { kPL = 3, kPR = 4, kSL = 6, kSR = 7, kSC = 8, kS = 14, kDL = 17, kDR = 18, kSR0 = 21 };

inline Run run(const std::vector<float>& l, const std::vector<float>& r, const Opts& o,
               const std::function<void(int, ExtractionBus&)>& each = {}) {
  auto bus = std::make_unique<ExtractionBus>(48000);
  bus->sectorFlag.store(o.sectorsOn);
  bus->setSectorCeiling(o.ceiling);
  bus->harnessSectorProbe.store(o.probe);
  bus->trifieldOn.store(o.trifield);
  bus->b31Flag.store(o.b31);
  const size_t call = size_t(o.call);
  // Rounds down to whole calls, so 1000 frames at 256 per call give 768 and the tail is dropped.
  // The call size must not be zero.
  const size_t n = std::min(l.size(), r.size()) / call * call;
  Run out;
  for (auto& lane : out.lanes) lane.assign(n, 0.0f);
  for (size_t at = 0; at < n; at += call) {
    // Runs before process, so a change the callback makes to the bus can act on this call. With
    // 512-frame calls it sees 0, 2, 4.
    if (each) each(int(at / 256), *bus);  // the index of the call's first hop
    bus->process(l.data() + at, r.data() + at, int(call), o.sep);
    for (int i = 0; i < 12; ++i)
      std::memcpy(out.lanes[size_t(i)].data() + at, bus->lane(i), call * 4);
    for (int i = 0; i < 12; ++i)
      std::memcpy(out.lanes[size_t(12 + i)].data() + at, bus->secLane(i), call * 4);
    if (o.captureBands) out.bands.push_back(bus->harnessSectorBands());
    if (o.captureSnaps) out.snaps.push_back(bus->sceneSnapshot());
    out.sectorHops.push_back(bus->harnessSectorHops());
    out.live.push_back(bus->sectorRan());
    out.mix.push_back(bus->secMix());
  }
  return out;
}

using Combo = std::vector<std::pair<int, double>>;

inline double comboEnergy(const Run& r, const Combo& c, size_t from = 48000) {
  const size_t n = r.lanes[0].size();
  double e = 0;
  for (size_t a = from; a < n; ++a) {
    double y = 0;
    // Weights are summed before squaring, so lanes with opposite weights cancel where they match.
    for (auto& [lane, w] : c) y += w * r.lanes[size_t(lane)][a];
    e += y * y;
  }
  return e;
}

// Least-squares gain of the combination against src (aligned by the bus latency).
inline double comboGain(const Run& r, const Combo& c, const std::vector<float>& src,
                        size_t from = 48000) {
  // Output frame a belongs to src[a - 768]. This bound keeps that index inside src, and from must
  // be at least 768 or the unsigned subtraction wraps.
  const size_t end = std::min(src.size() + 768, r.lanes[0].size());
  double syx = 0, sss = 0;
  for (size_t a = from; a < end; ++a) {
    double y = 0;
    for (auto& [lane, w] : c) y += w * r.lanes[size_t(lane)][a];
    const double s = src[a - 768];
    syx += y * s;
    sss += s * s;
  }
  return syx / sss;
}

inline double inputEnergy(const Run& r, size_t from = 48000) {
  return comboEnergy(r, {{kPL, 1}}, from) + comboEnergy(r, {{kPR, 1}}, from);
}

inline double levelDB(double e, double ref) {
  // The inputs are energies, hence the factor 10: a ratio of 0.01 gives -20 dB. Zero energy gives
  // minus infinity, which still passes an upper limit.
  return e > 0 ? 10 * std::log10(e / ref) : -INFINITY;
}

inline std::vector<float> scaled(const std::vector<float>& x, float g) {
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * g;
  return y;
}

inline uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

inline bool laneBitsEqual(const std::vector<float>& a, const std::vector<float>& b) {
  // Stricter than ==: 0.0 and -0.0 differ here.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

}  // namespace busrun
