#pragma once
// SepCorpus synthetic material: seeded speech-like and sung-voice proxies, an uncorrelated
// ambience, a score bed, applause, and the fixed stimulus of the extraction-bus diagnosis, all
// mono or stereo at 48 kHz and reproducible to the bit (the golden programmes hash renders of
// them). Every generator draws from one XorShift state (a seed of 0 stands for
// 0x9E3779B97F4A7C15) in a fixed order. Pure; any thread.
#include <array>
#include <cstdint>
#include <vector>

#include "evaluation/corpus/SeparationBiquad.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"

namespace SepCorpus {

// Seven vowel formant triples (F1, F2, F3 in Hz).
inline constexpr std::array<std::array<double, 3>, 7> vowels = {{{730, 1090, 2440},
                                                                 {270, 2290, 3010},
                                                                 {300, 870, 2240},
                                                                 {530, 1840, 2480},
                                                                 {570, 840, 2410},
                                                                 {440, 1020, 2240},
                                                                 {660, 1720, 2410}}};

// The seeds the stereo generators derive for their second channel or tail.
inline constexpr uint64_t kAmbienceRightSeedXor = 0x77;
inline constexpr uint64_t kApplauseRightSeedXor = 0x5A5A;  // 0xC1A95 -> 0xC40CF
inline constexpr uint64_t kScoreAmbienceLeftXor = 0xBEEF;
inline constexpr uint64_t kScoreAmbienceRightXor = 0xBE98;

// Phrases of voiced syllables with fricatives and plosives, pitch f0 declining over each phrase;
// RMS 0.08. seconds >= 0, f0 > 0.
std::vector<float> speechProxy(double seconds, uint64_t seed, double f0);
// Sung notes on a major scale above root with portamento, vibrato and a singer's formant; RMS 0.08.
std::vector<float> sungProxy(double seconds, uint64_t seed, double root);

// One ambience channel of n samples with a slow swell at `rate` Hz, RMS 0.05.
std::vector<float> ambienceChannel(uint64_t seed, int64_t n, double rate);
// One applause channel of n samples (claps, band-passed at 1500 Hz, high-passed at 300 Hz), RMS 0.05.
std::vector<float> applauseChannel(uint64_t seed, int64_t n);

// "ambience (uncorrelated)": channels seeded seed and seed ^ 0x77.
Bed ambience(double seconds, uint64_t seed);
// "score bed (panned pads, centred bass, hats, ambience)".
Bed scoreBed(double seconds, uint64_t seed);
// "applause (independent transients)": channels seeded seed and seed ^ 0x5A5A.
Bed applause(double seconds, uint64_t seed);

// x through the section, starting from its state (the final state is not handed back).
std::vector<float> filtered(const std::vector<float>& x, BQ section);

struct DiagStimulus {
  std::vector<float> vocal;
  std::vector<float> bedL;
  std::vector<float> bedR;
};
// A 160 Hz vibrato vocal with sibilant bursts (RMS 0.1) and a band-limited noise bed near its
// level. seconds >= 1.
DiagStimulus extractDiagStimulus(double seconds);

}  // namespace SepCorpus
