#pragma once
// LayoutDiffuse: the layout renderer's decorrelator. Each layout lane plays the diffuse
// residual through a sparse velvet-noise filter of its own (seeded by its device and channel):
// one ±1 tap per 32-sample segment (1500 taps per second at 48 kHz), an exponential envelope
// falling to -30 dB at the filter's length (under 30 ms), normalised to unit power. A
// band-limited variant passes the taps after 10 ms through a 3000 Hz one-pole and is
// renormalised to unit energy. The history the filters read is a mirrored ring of 16384
// samples (32768 floats), so every tap reads one contiguous run.
//
// Threads: design() on control threads (allocates); push() and apply() on the render thread
// (no allocation, no locks).
#include <cstdint>
#include <string_view>
#include <vector>

class ChannelDSPState;

namespace LayoutDiffuse {

inline constexpr int kRing = 16384;        // history length; a ring holds 2 × kRing floats
inline constexpr double kTapsPerSecond = 1500;
inline constexpr double kMaxLengthMs = 30;  // every filter is shorter
inline constexpr double kEnvelopeDB = -30;  // envelope at the filter's length
inline constexpr double kBandSplitMs = 10;  // the band-limited variant's tail starts here
inline constexpr double kBandHz = 3000;     // the tail's one-pole corner
inline constexpr double kPairTriggerDeg = 10;
inline constexpr float kPairG = 0.4f;
inline constexpr double rearFloorDB = -9.8;
// The floor as a power ratio in single precision (0.10471285).
float rearFloorRho();

// The gain of the diffuse floor on one side of a floor lane: √max(0, ρ - w²), w the lane's
// own diffuse weight on that side.
float floorGain(float rho, float w);

// The separation law of a decorrelated term, gD(s) = √(s(2 − s)) (0 where s(2 − s) ≤ 0): a
// term incoherent with the D it replaces, (1 − s)·D + gD(s)·H·D, keeps D's energy at every s
// ((1 − s)² + gD(s)² = 1).
float sepGain(float s);

// FNV-1a 64 of the uid's UTF-8 text.
uint64_t deviceSeed(std::string_view uid);

// One lane's filter.
struct Filter {
  uint64_t seed = 0;
  int length = 0;  // samples from the first to the last tap, + 1
  int count = 0;   // taps
  int split = 0;   // first tap of the band-limited tail (count when there is none)
  float lpA = 0;   // the tail one-pole's coefficient
  std::vector<int> delays;
  std::vector<float> gainsFull, gainsBand;
};
// The filter of a seed at a sample rate (deterministic).
Filter design(uint64_t seed, double sampleRate);
// The seed of one channel of a device.
uint64_t channelSeed(std::string_view uid, int channel);

// Stores the filter of channel `channel` of device `uid` in a channel state (control thread,
// before the state is handed to any plan: the IO thread reads these buffers).
void installFilter(ChannelDSPState& state, std::string_view uid, int channel,
                   double sampleRate);

// Writes n samples at ring position at (mod kRing) and at its mirror position + kRing.
void push(float* ring, int at, const float* src, int n);

// One block of the filter for the n samples pushed at position at: clears out[0, n); with
// head = split when bandLimited and split <= count, else count, adds gains[k] × the history
// from (at - delays[k]) for every tap k < head; when bandLimited and head < count, sums the
// remaining taps into tail, runs the one-pole s += lpA × (tail[i] - s) (s carried in lp) and
// adds s to out. n at most kRing.
void apply(const float* ring, int at, int n, const int* delays, const float* gains, int count,
           int split, float lpA, bool bandLimited, float& lp, float* out, float* tail);

}  // namespace LayoutDiffuse
