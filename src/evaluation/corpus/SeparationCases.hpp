#pragma once
// SepCorpus case builders: a mono source placed in the stereo field (by level, by inter-channel
// delay, or through a synthetic room) over an optional bed, as a Case whose mixture is exactly
// its placed-source part plus its bed part. 48 kHz. Pure; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/corpus/SeparationCorpus.hpp"

namespace SepCorpus {

// The room `reverberant` uses, and how `room` derives its right tail's seed.
inline constexpr int kRoomTailSamples = 48000;
inline constexpr uint64_t kRoomRightSeedXor = 0xD00D;  // 8202 -> 61447
inline constexpr uint64_t kReverberantSeed = 8202;
// The shortest tail that holds every early reflection (positions up to 1918).
inline constexpr int kMinRoomTailSamples = 1919;

// The general builder: length = the shortest of pL, pR (and the bed's channels); the bed scaled
// so its energy sits bedDB dB from the placed source's.
Case mix(const std::string& name, const std::string& cls, const std::vector<float>& pL, const std::vector<float>& pR,
         const std::vector<float>& src, const std::optional<Bed>& bed, double bedDB,
         const std::optional<std::vector<float>>& speech, const std::string& origin);

// x delayed by `by` whole samples, same length (x itself for by < 1).
std::vector<float> delayed(const std::vector<float>& x, int64_t by);

// The source in both channels at -3 dB, the right one `ms` later.
Case delayPanned(const Source& src, double ms, const std::optional<Bed>& bed, double bedDB, const std::string& cls);
// The source placed by a constant-power pan (+45 and beyond hard left, -45 and beyond hard right).
Case panned(const Source& src, double offsetDeg, const std::optional<Bed>& bed, double bedDB,
            const std::string& cls);
// The source in a synthetic room (RT60 0.6 s, DRR +2 dB); the reverberation is the bed part.
Case reverberant(const Source& src, const std::string& cls);
// The bed alone, channels kept whole.
Case bedOnly(const Bed& bed, const std::string& cls);

struct Room {
  std::vector<float> direct;
  std::vector<float> left;
  std::vector<float> right;
};
// A direct path and two tails of 48,000 samples (seeds seed and seed ^ 0xD00D) with eight early
// reflections and a diffuse decay, tail energy 10^(-drrDB/10).
Room room(double rt60, double drrDB, uint64_t seed);
// One tail of n >= 1919 samples.
std::vector<float> roomTail(int64_t n, uint64_t seed, double rt60, double drrDB);

// Linear convolution of x and h, cut to the length of x.
std::vector<float> convolve(const std::vector<float>& x, const std::vector<float>& h);

}  // namespace SepCorpus
