/*
 * Synthesises the golden programmes from fixed seeds, describes the six rooms and derives what
 * each lane should carry. The reference signals are taken from the programme's input by role, not
 * from a render, so they stay independent of the code being measured. laneNames and laneRoles walk
 * devices and channels in the same order, so one index serves name, role and rendered lane; pairs
 * builds on those indices and on reference. Sample values depend on the order of random draws and
 * on where results are rounded to float, so rearranging the arithmetic can change recorded hashes.
 */
#include "evaluation/layout/LayoutGoldenProgrammes.hpp"
#include "platform/MathConstants.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "evaluation/metrics/Harness.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"

namespace LayoutGolden {
namespace {

constexpr int kFrameRate = 48000;
constexpr int kFive = 240000;  // 5 s
// Squared this is one half, so a signal put on two channels at this gain keeps its total power.
constexpr float kMinus3dB = 0.70710677f;

// The xorshift source of the golden noise: w in [-1, 1), computed in 32-bit float.
struct XorShift {
  uint64_t state;
  // Zero is a fixed point of the shifts and xors below and would give a constant output, so a zero
  // seed is replaced.
  explicit XorShift(uint64_t seed) : state(seed == 0 ? 0x9e3779b97f4a7c15ull : seed) {}
  float next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The top 53 bits scaled by 2^-52 span 0 to 2, and subtracting 1 centres them: a shifted value
    // of 2^52 gives exactly 0.
    return float(state >> 11) * 0x1p-52f - 1.0f;
  }
};

// White noise plus two one-pole low-passes of it, a slow one (0.02) and a faster one (0.3), which
// tilts the energy toward low frequencies. The filter states stay in 64-bit and only the mix is
// rounded to float. A negative n trips the assert, or gives an empty signal where asserts are
// compiled out.
std::vector<float> pinkish(uint64_t seed, int n, double rms) {
  assert(n >= 0);
  XorShift rng(seed);
  std::vector<float> out(size_t(std::max(n, 0)));
  double s1 = 0, s2 = 0;
  for (float& v : out) {
    const float w = rng.next();
    s1 = s1 + 0.02 * (double(w) - s1);
    s2 = s2 + 0.3 * (double(w) - s2);
    v = float(0.15 * double(w) + (2.5 * s1 + 0.6 * s2));
  }
  return SepCorpus::normalised(out, rms);
}

std::vector<float> scaled(const std::vector<float>& x, float gain) {
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * gain;
  return out;
}

// A raised-cosine edge value over 240 samples, computed in 64-bit and rounded to float.
float edge(int k) { return float(0.5 - 0.5 * std::cos(double(k) * kPi / 240.0)); }

// The pan sweep; `angle` maps a pan offset to the constant-power angle in degrees.
template <typename Angle>
LayoutInput panSweep(Angle angle) {
  const auto& offsets = panOffsets();
  // Ten slots of 33,600 samples after a lead of 24,000 make 360,000 samples, 7.5 s.
  const int n = int(offsets.size()) * 33600 + 24000;
  const std::vector<float> noise = pinkish(10114542, n, 0.08);
  LayoutInput in;
  in.chans.assign(2, std::vector<float>(size_t(n), 0.0f));
  // A centred lead of 0.5 s with 240-sample fades: edge(0) is 0 at the start, and the last sample
  // gets edge(1), just above 0. References start at sample 23,232, so they still take in its final
  // 768 samples.
  for (int i = 0; i < 24000; ++i) {
    const float e = i < 240 ? edge(i) : i < 23760 ? 1.0f : edge(24000 - i);
    const float v = e * (noise[size_t(i)] * kMinus3dB);
    in.chans[0][size_t(i)] = v;
    in.chans[1][size_t(i)] = v;
  }
  for (size_t j = 0; j < offsets.size(); ++j) {
    // Cosine feeds the left channel and sine the right, so the squared gains sum to 1: 45° is the
    // centre, 0° left alone, 90° right alone.
    const double theta = angle(offsets[j]) * kPi / 180.0;
    const float c = float(std::cos(theta)), s = float(std::sin(theta));
    // A burst fills 28,800 samples of its 33,600-sample slot; the other 4,800 keep the zeros set
    // above, a gap of 0.1 s.
    for (int k = 0; k < 28800; ++k) {
      const size_t at = size_t(24000 + 33600 * int(j) + k);
      const float g = k < 240 ? edge(k) : k < 28560 ? 1.0f : edge(28800 - k);
      in.chans[0][at] = g * (noise[at] * c);
      in.chans[1][at] = g * (noise[at] * s);
    }
  }
  return in;
}

// Both ends are clamped, so a short signal gives fewer than `count` samples, and one that ends
// before the start point gives none.
std::vector<float> slice(const std::vector<float>& x, int count) {
  const size_t from = std::min(x.size(), size_t(kReferenceFrom));
  const size_t to = std::min(x.size(), from + size_t(std::max(count, 0)));
  return std::vector<float>(x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(to));
}

// a * ga + b * gb over the shorter length, each product rounded to float before the sum.
std::vector<float> sum2(const std::vector<float>& a, float ga, const std::vector<float>& b, float gb) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) {
    const float pa = a[i] * ga;
    const float pb = b[i] * gb;
    out[i] = pa + pb;
  }
  return out;
}

}  // namespace

// Built once and kept for the life of the process, so references into it stay valid. Room ids and
// device order flow into case keys and lane order.
const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = [] {
    using enum Role;
    auto one = [](const char* uid, Role r) { return LayoutDev{uid, {{r}}, 30, false, std::nullopt}; };
    return std::vector<Fixture>{
        {"F1", "{L,R}", {one("L", L), one("R", R)}},
        {"F2", "{L,R,C}", {one("L", L), one("R", R), one("C", C)}},
        {"F3", "{L,R,C,SUB}", {one("L", L), one("R", R), one("C", C), one("SUB", SUB)}},
        {"F4", "{L,R,C,RL,RR}", {one("L", L), one("R", R), one("C", C), one("RL", RL), one("RR", RR)}},
        {"F5",
         "{L,R,C,RL,RR,TL,TR}",
         {one("L", L), one("R", R), one("C", C), one("RL", RL), one("RR", RR), one("TL", TL),
          one("TR", TR)}},
        {"F6",
         "owner-like: bar L/C/R + BT box RL/RR + phone TL/TR",
         {LayoutDev{"bar", {{L}, {C}, {R}}, 50, false, std::nullopt},
          LayoutDev{"box", {{RL}, {RR}}, 60, false, std::nullopt},
          LayoutDev{"phone", {{TL}, {TR}}, 120, false, std::nullopt}}},
    };
  }();
  return table;
}

const std::array<double, 10>& panOffsets() {
  static const std::array<double, 10> offsets = [] {
    std::array<double, 10> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = 5.0 * double(i);
    return a;
  }();
  return offsets;
}

// The order of the programmes and their ids are part of the golden cases. The speech and bed made
// for "spsc" are used again in the discrete beds.
std::vector<Programme> programmes() {
  std::vector<Programme> out;

  const Harness::Item dlg = Harness::dialogueFilm(kFive, kFrameRate);
  out.push_back({"dlg", "dialogueFilm (H9's item, 5 s, ×0.35)",
                 LayoutInput{{scaled(dlg.l, 0.35f), scaled(dlg.r, 0.35f)}}, false});

  const std::vector<float> speech = SepCorpus::speechProxy(5, 6024900, 115);
  const SepCorpus::Bed bed = SepCorpus::scoreBed(5, 23566);
  const std::vector<float> placed = scaled(speech, kMinus3dB);
  const SepCorpus::Case spsc = SepCorpus::mix("speech proxy pan 0°", "speech", placed, placed, speech,
                                              bed, -6, speech, "synthetic");
  out.push_back({"spsc", "speech proxy (centred) over the score bed at −6 dB, 5 s, ×0.5",
                 LayoutInput{{scaled(spsc.l, 0.5f), scaled(spsc.r, 0.5f)}}, false});

  // An offset of 0 maps to 45°, the centre, and 45 maps to 0°, hard left; panMirrored maps 45 to
  // 90° instead.
  out.push_back({"pan", "pan sweep 0–45° toward L, ten 0.6 s noise bursts (constant power)",
                 panSweep([](double a) { return a >= -45 ? 45 - std::min(a, 45.0) : 90.0; }), false});

  XorShift rng(8165);
  std::vector<float> lfe(kFive);
  for (float& v : lfe) v = rng.next();
  const SepCorpus::BQ lp{2.7213806070016255e-05, 5.442761214003251e-05, 2.7213806070016255e-05,
                         -1.9851905179604823, 0.9852993731847625};
  // The level is set after both filter passes, since filtering changes the energy.
  lfe = SepCorpus::normalised(SepCorpus::filtered(SepCorpus::filtered(lfe, lp), lp), 0.05);
  // The channel order is fixed by the indices that reference() reads: 0 to 3 for L, R, C and LFE,
  // 4 and 5 for the surrounds.
  LayoutInput d51{{scaled(bed.l, 0.5f), scaled(bed.r, 0.5f), scaled(speech, 0.7f), lfe,
                   SepCorpus::ambienceChannel(670494, kFive, 0.13),
                   SepCorpus::ambienceChannel(670569, kFive, 0.21)}};
  // Copied before d51 is moved into the list below; the two added channels become indices 6 and 7.
  LayoutInput d71 = d51;
  d71.chans.push_back(scaled(SepCorpus::applauseChannel(793237, kFive), 0.5f));
  d71.chans.push_back(scaled(SepCorpus::applauseChannel(803023, kFive), 0.5f));
  out.push_back({"d51", "discrete 5.1 (L R C LFE Ls Rs), 5 s", std::move(d51), true});
  out.push_back({"d71", "discrete 7.1 (+ rears: applause ×0.5), 5 s", std::move(d71), true});
  return out;
}

LayoutInput panMirrored() {
  return panSweep([](double a) { return a <= 45 ? 45 - std::min(-a, 45.0) : 90.0; });
}

// The one-channel test looks at the device, not the room: F1 gives two bare uids, while the "bar"
// of F6 gives three names starting with "bar.". A channel without roles in a larger device ends at
// the dot.
std::vector<std::string> laneNames(const std::vector<LayoutDev>& devs) {
  std::vector<std::string> names;
  for (const LayoutDev& d : devs) {
    for (const std::vector<Role>& roles : d.chans) {
      if (d.chans.size() == 1) {
        names.push_back(d.uid);
        continue;
      }
      std::string name = d.uid + ".";
      for (size_t i = 0; i < roles.size(); ++i) {
        if (i > 0) name += "+";
        name += toRaw(roles[i]);
      }
      names.push_back(std::move(name));
    }
  }
  return names;
}

std::vector<Role> laneRoles(const std::vector<LayoutDev>& devs) {
  std::vector<Role> roles;
  for (const LayoutDev& d : devs)
    for (const std::vector<Role>& chan : d.chans) roles.push_back(chan.empty() ? Role::L : chan.front());
  return roles;
}

std::optional<std::vector<float>> reference(Role role, const Programme& prog, int count) {
  const auto& ch = prog.input.chans;
  std::vector<float> source;
  if (prog.discrete) {
    switch (role) {
      case Role::L: source = ch.at(0); break;
      case Role::R: source = ch.at(1); break;
      case Role::C: source = ch.at(2); break;
      case Role::SUB: source = ch.at(3); break;
      // With eight channels the rear pair is folded into the surrounds at -3 dB; with six the
      // surround channel stands alone.
      case Role::RL: source = ch.size() >= 8 ? sum2(ch.at(4), 1.0f, ch.at(6), kMinus3dB) : ch.at(4); break;
      case Role::RR: source = ch.size() >= 8 ? sum2(ch.at(5), 1.0f, ch.at(7), kMinus3dB) : ch.at(5); break;
      // A discrete bed here has no height channel, so there is nothing to compare with; pairs then
      // leaves out the height pair.
      case Role::TL:
      case Role::TR: return std::nullopt;
    }
  } else {
    switch (role) {
      case Role::L:
      case Role::RL:
      case Role::TL: source = ch.at(0); break;
      case Role::R:
      case Role::RR:
      case Role::TR: source = ch.at(1); break;
      case Role::C:
      // Half of each side keeps a centred signal at its level (0.6 and 0.6 give 0.6) and halves
      // one that sits on a single side.
      case Role::SUB: source = sum2(ch.at(0), 0.5f, ch.at(1), 0.5f); break;
    }
  }
  return slice(source, count);
}

// Finds the first lane of each role, so further carriers of a role are not paired. For F6 with a
// stereo programme the lanes run L, C, R, RL, RR, TL, TR, and the index pairs are (0, 2), (3, 4)
// and (5, 6).
std::vector<Pair> pairs(const std::vector<Role>& roles, const Programme& prog, int count) {
  static constexpr std::array<std::pair<Role, Role>, 3> kPairs = {
      {{Role::L, Role::R}, {Role::RL, Role::RR}, {Role::TL, Role::TR}}};
  std::vector<Pair> out;
  for (const auto& [a, b] : kPairs) {
    const auto ia = std::find(roles.begin(), roles.end(), a);
    const auto ib = std::find(roles.begin(), roles.end(), b);
    if (ia == roles.end() || ib == roles.end()) continue;
    std::optional<std::vector<float>> ra = reference(a, prog, count), rb = reference(b, prog, count);
    if (!ra || !rb) continue;
    out.push_back({int(ia - roles.begin()), int(ib - roles.begin()), std::move(*ra), std::move(*rb)});
  }
  return out;
}

}  // namespace LayoutGolden
