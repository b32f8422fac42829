/*
 * Feeds a fixed synthetic stereo signal through a bus the caller supplies and reduces each output
 * lane to a few exactly comparable numbers. The run builds the signal, pushes it through block by
 * block, gathers the lanes and fingerprints them; the comparisons and the text dump work on those
 * fingerprints alone. Because equality is judged on bit patterns, the order of random draws, the
 * grouping of float sums and the order of accumulation are all part of the reference.
 */
#include "evaluation/scene/SceneBusGolden.hpp"

#include <bit>
#include <cmath>

#include "platform/ReportText.hpp"
#include "platform/dsp/LayoutFNV.hpp"
#include "platform/dsp/XorShift.hpp"
#include "render/ExtractionBus.hpp"

namespace SceneBusGolden {

Mixture mixture() {
  // Angular frequencies of 220 Hz and its multiples up to 1,320 Hz: 2π·220 = 1382.3008. The
  // weights below fall as 1/k.
  static constexpr double kOmega[6] = {1382.300767579509, 2764.601535159018, 4146.902302738527,
                                       5529.203070318036, 6911.503837897545, 8293.804605477055};
  Mixture m;
  m.l.resize(kSamples);
  m.r.resize(kSamples);
  XorShift g(0x2545F4914F6CDD1Dull);
  for (int i = 0; i < kSamples; ++i) {
    const double t = i / 48000.0;
    double p[6];
    for (int k = 0; k < 6; ++k) p[k] = std::sin(t * kOmega[k]);
    double sum = 0.0;
    sum += p[0];
    sum += p[1] * 0.5;
    sum += p[2] / 3;
    sum += p[3] * 0.25;
    sum += p[4] / 5;
    sum += p[5] / 6;
    const float tone = float(sum * 0.1);
    // Three draws per sample, in this order. Adding, dropping or swapping one shifts the generator
    // for the samples that follow and changes the hashes.
    const float z1 = float(g.bipolarDouble());
    const float z2 = float(g.bipolarDouble());
    const float z3 = float(g.bipolarDouble());
    // z1 is shared by both channels at 0.2 and 0.07, which pans it left. Float addition is not
    // associative, so regrouping these sums can change the low bits.
    m.l[size_t(i)] = ((0.2f * z1) + tone) + (z2 * 0.05f);
    m.r[size_t(i)] = ((z1 * 0.07f) + tone) + (z3 * 0.05f);
  }
  return m;
}

Lane fingerprint(const std::string& name, const std::vector<float>& samples) {
  Lane lane;
  lane.name = name;
  LayoutFNV fnv;
  double energy = 0.0;
  for (float x : samples) {
    fnv.f32(x);
    energy += double(x) * double(x);
  }
  lane.hash = fnv.hash;
  lane.energy = energy;
  // An index past the end gives the word 0, so a short lane still has four words.
  for (int i = kFirstIndex; i < kFirstIndex + 4; ++i)
    lane.first.push_back(size_t(i) < samples.size() ? std::bit_cast<uint32_t>(samples[size_t(i)]) : 0u);
  return lane;
}

std::vector<Lane> run(ExtractionBus& bus, const std::function<void(int)>& beforeCall) {
  const Mixture m = mixture();
  const int count = int(std::min(m.l.size(), m.r.size()));
  std::vector<std::vector<float>> lanes(ExtractionBus::kLaneCount);
  for (auto& l : lanes) l.reserve(size_t(count));
  int k = 0;
  for (int p = 0; p < count;) {
    const int n = std::min(count - p, kFrames);
    if (beforeCall) beforeCall(k);
    ++k;
    bus.process(m.l.data() + p, m.r.data() + p, n, kSeparation);
    for (int j = 0; j < ExtractionBus::kLaneCount; ++j) {
      const float* out = bus.lane(j);
      // Copied out after each call, so the lane is complete whatever the bus does with its buffer
      // in the next one.
      lanes[size_t(j)].insert(lanes[size_t(j)].end(), out, out + n);
    }
    p += n;
  }
  std::vector<Lane> out;
  for (int j = 0; j < ExtractionBus::kLaneCount; ++j)
    out.push_back(fingerprint(ExtractionBus::laneName(j), lanes[size_t(j)]));
  return out;
}

bool sameSamples(const Lane& a, const Lane& b) {
  // Energies are compared as bit patterns: +0 and −0 differ, while two identical NaN patterns
  // match.
  return a.hash == b.hash && std::bit_cast<uint64_t>(a.energy) == std::bit_cast<uint64_t>(b.energy) &&
         a.first == b.first;
}

bool matches(const Lane& fresh, const Lane& recorded) {
  return fresh.name == recorded.name && sameSamples(fresh, recorded);
}

std::vector<std::string> describe(const std::vector<Lane>& lanes) {
  std::vector<std::string> out;
  for (const Lane& lane : lanes) {
    std::string words;
    for (size_t i = 0; i < lane.first.size(); ++i) {
      if (i) words += ",";
      words += ReportText::format("0x%08X", uint64_t(lane.first[i]));
    }
    out.push_back(ReportText::format("%@ hash 0x%016llX energy 0x%016llX (%.9g) first %@", lane.name, lane.hash,
                                     std::bit_cast<uint64_t>(lane.energy), lane.energy, words));
  }
  return out;
}

}  // namespace SceneBusGolden
