/*
 * Builds a sparse random filter per device channel and runs it block by block over a history ring.
 * design draws one signed tap per time segment from the seed and scales two gain sets to unit
 * energy, one for the plain filter and one for the variant with a low-passed tail. push must store
 * a block before apply reads it at the same position, and the caller keeps lp between calls so the
 * low-pass runs on across blocks.
 */
#include "render/LayoutDiffuse.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/DeviceEngineState.hpp"

namespace LayoutDiffuse {

float rearFloorRho() { return float(std::pow(10.0, rearFloorDB / 10.0)); }

// Supplies the power that w² lacks to reach rho: rho = 0.25 and w = 0.3 give sqrt(0.16) = 0.4, and
// a w² above rho gives 0.
float floorGain(float rho, float w) { return std::sqrt(std::max(0.f, rho - w * w)); }

float sepGain(float s) {
  // Equals 1 - (1 - s)², so s = 0.5 gives a gain of about 0.866; for s outside 0 to 2 the guard
  // avoids a negative root.
  const float g2 = s * (2.f - s);
  return g2 <= 0.f ? 0.f : std::sqrt(g2);
}

// FNV-1a over the bytes, so a uid gives the same seed in every run.
uint64_t deviceSeed(std::string_view uid) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : uid) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t channelSeed(std::string_view uid, int channel) {
  return deviceSeed(uid) + uint64_t(channel) * 0x9E3779B97F4A7C15ull;
}

namespace {
// splitmix64: a small, well-mixed generator so each seed gives its own filter.
uint64_t nextRandom(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The band-limited response's energy for unit impulse (offline, exact arithmetic of apply).
double bandEnergy(const Filter& f) {
  std::vector<float> ring(size_t(2 * kRing), 0.f);
  std::vector<float> out(size_t{kRing}), tail(size_t{kRing});
  // The extra 2048 frames let the low-pass ring out after the last tap.
  const int n = std::max(f.length + 2048, 4096);
  std::vector<float> in(size_t(n), 0.f);
  in[0] = 1.f;
  push(ring.data(), 0, in.data(), n);
  float lp = 0;
  apply(ring.data(), 0, n, f.delays.data(), f.gainsBand.data(), f.count, f.split, f.lpA, true, lp,
        out.data(), tail.data());
  double e = 0;
  for (int i = 0; i < n; ++i) e += double(out[size_t(i)]) * double(out[size_t(i)]);
  return e;
}
}  // namespace

Filter design(uint64_t seed, double sampleRate) {
  Filter f;
  f.seed = seed;
  const int segment = std::max(1, int(std::lround(sampleRate / kTapsPerSecond)));
  const int maxLength = int(std::floor(kMaxLengthMs * 1e-3 * sampleRate));  // exclusive
  const int count = std::max(1, maxLength / segment);
  uint64_t s = seed;
  f.delays.resize(size_t(count));
  f.gainsFull.resize(size_t(count));
  std::vector<float> sign(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    const uint64_t r = nextRandom(s);
    // Tap k stays inside its own segment, so the delays rise strictly; the length and the split
    // search below depend on that.
    f.delays[size_t(k)] = k * segment + int(r % uint64_t(segment));
    sign[size_t(k)] = (r >> 32) & 1 ? 1.f : -1.f;
  }
  f.count = count;
  f.length = f.delays.back() + 1;
  // Envelope: -30 dB at the length.
  const double decay = std::log(std::pow(10.0, kEnvelopeDB / 20.0)) / double(f.length);
  double energy = 0;
  std::vector<double> g(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    g[size_t(k)] = sign[size_t(k)] * std::exp(decay * f.delays[size_t(k)]);
    energy += g[size_t(k)] * g[size_t(k)];
  }
  const double norm = 1.0 / std::sqrt(energy);
  for (int k = 0; k < count; ++k) f.gainsFull[size_t(k)] = float(g[size_t(k)] * norm);

  // Band-limited variant: taps from 10 ms on form the low-passed tail.
  const int splitAt = int(std::lround(kBandSplitMs * 1e-3 * sampleRate));
  f.split = count;
  for (int k = 0; k < count; ++k) {
    if (f.delays[size_t(k)] >= splitAt) {
      f.split = k;
      break;
    }
  }
  f.lpA = float(1.0 - std::exp(-2.0 * M_PI * kBandHz / sampleRate));
  f.gainsBand = f.gainsFull;
  // Low-passing the tail changes the energy. The filter is linear, so one factor restores it: a
  // measured 0.25 scales the gains by 2.
  const double e = bandEnergy(f);
  if (e > 0) {
    const double scale = 1.0 / std::sqrt(e);
    for (float& v : f.gainsBand) v = float(v * scale);
  }
  return f;
}

void installFilter(ChannelDSPState& state, std::string_view uid, int channel, double sampleRate) {
  Filter f = design(channelSeed(uid, channel), sampleRate);
  state.difSeed = f.seed;
  state.difLen = f.length;
  state.difCount = f.count;
  state.difSplit = f.split;
  state.difA = f.lpA;
  state.difD = std::move(f.delays);
  state.difG = std::move(f.gainsFull);
  state.difGB = std::move(f.gainsBand);
}

void push(float* ring, int at, const float* src, int n) {
  int pos = ((at % kRing) + kRing) % kRing;
  for (int i = 0; i < n; ++i) {
    ring[pos] = src[i];
    // The second copy lets apply read up to kRing frames from any start without wrapping.
    ring[pos + kRing] = src[i];
    if (++pos == kRing) pos = 0;
  }
}

void apply(const float* ring, int at, int n, const int* delays, const float* gains, int count,
           int split, float lpA, bool bandLimited, float& lp, float* out, float* tail) {
  std::memset(out, 0, size_t(std::max(n, 0)) * sizeof(float));
  if (n <= 0) return;
  const int head = (bandLimited && split <= count) ? split : count;
  auto addTaps = [&](int from, int to, float* dst) {
    for (int k = from; k < to; ++k) {
      // The history must still be in the ring: a delay plus n may not exceed kRing, or the tap
      // reads samples already overwritten.
      const int start = (((at - delays[k]) % kRing) + kRing) % kRing;
      const float g = gains[k];
      const float* src = ring + start;
      for (int i = 0; i < n; ++i) dst[i] += g * src[i];
    }
  };
  addTaps(0, head, out);
  if (bandLimited && head < count) {
    std::memset(tail, 0, size_t(n) * sizeof(float));
    addTaps(head, count, tail);
    float s = lp;
    for (int i = 0; i < n; ++i) {
      s += lpA * (tail[i] - s);
      out[i] += s;
    }
    lp = s;
  }
}

}  // namespace LayoutDiffuse
