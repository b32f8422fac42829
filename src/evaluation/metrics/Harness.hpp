#pragma once
// evaluation/metrics: the pure measures the instruments judge audio with (loudness, spectra,
// bands, direction, room, the listening-test statistics and the two-factor quality model).
// They take samples and return figures; no render runs here.
//
// Harness: the pure metric functions the offline instruments judge rendered audio with
// (BS.1770 loudness, short-time spectra, spectral kurtosis change, colouration, directional
// histograms, interaural cues, envelope coherence, a binomial listening-test table, energy and
// velocity vectors), plus a small deterministic synthetic programme corpus and a room simulator.
//
// Every function takes arrays and numbers and returns numbers: no state between calls, no clock,
// file or setting, so any thread may call any of them (none is for the real-time threads: they
// allocate). The orders of operations and precisions are fixed, because instruments compare the
// figures with recorded ones to four decimals and the corpus bit for bit; the build never
// contracts to fused multiply-adds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/metrics/GerzonVectors.hpp"
#include "platform/dsp/HarnessBiquad.hpp"
#include "platform/dsp/XorShift.hpp"

namespace Harness {

// The shared noise generator (shifts 13, 7, 17); bipolar() steps and returns a value in [-1, 1).
using XorShift = ::XorShift;

// One 1024-point frame's bin powers, bins 0 to 512; a spectrogram is frames in time order.
using SpectrumFrame = std::vector<float>;
using Spectrogram = std::vector<SpectrumFrame>;

inline constexpr int kFrameSize = 1024;
inline constexpr int kHopSize = 256;
inline constexpr int kBinCount = kFrameSize / 2 + 1;
inline constexpr int kHistogramCells = 22;

// ---- filters shared by the metrics and the corpus (32-bit) ----
// y <- y + coeff (x - y) from y = 0, each y output.
std::vector<float> onePoleLP(const std::vector<float>& x, float coeff);
// x - onePoleLP(x, coeff), sample by sample.
std::vector<float> onePoleHP(const std::vector<float>& x, float coeff);

// ---- spectra ----
// Powers of 1024-point sine-windowed frames every 256 samples (4 |X|^2 per bin); empty under
// 1024 samples.
Spectrogram stft(const std::vector<float>& samples);
// Change of spectral kurtosis in three A-weighted bands, weighted by the reference band energy.
// 0 or more; 0 when no frame or no band carries energy.
double deltaKurtPI(const Spectrogram& refSpec, const Spectrogram& procSpec, double fs);

// ---- band metrics (band filters designed for 48 kHz) ----
// The band filter of the band metrics: the audio-EQ cookbook band-pass with a constant 0 dB peak
// at fc, designed for 48 kHz whatever the signal's rate (b1 is 0).
Biquad bandPass48k(double fc, double q);
// Largest third-octave band level change (dB, 0 or more) over 19 bands from 125 Hz.
double colourationDB(const std::vector<float>& ref, const std::vector<float>& test);

struct CueDeviation {
  double ildDev = 0;  // mean |level difference change|, dB
  double icDev = 0;   // mean |coherence change|
};
// Interaural level and coherence change over six octave bands (250 Hz to 8 kHz).
CueDeviation cueDeviation(const std::vector<float>& refL, const std::vector<float>& refR,
                          const std::vector<float>& tstL, const std::vector<float>& tstR);

// Envelope coherence of five bands less three times the new band energy; in [0, 1].
double nonlinCoh(const std::vector<float>& ref, const std::vector<float>& test);

// ---- direction ----
// 22 cells of the left/right level balance per bin, power-weighted, fourth-rooted and normalised
// to unit sum; 22 zeros (not normalised) when either channel has no frame.
std::vector<double> directionalHistogram(const std::vector<float>& l, const std::vector<float>& r);
// The same from the pair's short-time spectra (stft of each channel), for callers that keep them.
std::vector<double> directionalHistogram(const Spectrogram& l, const Spectrogram& r);
// Sum of |difference| of the two pairs' histograms, in [0, 2].
double dld(const std::vector<float>& refL, const std::vector<float>& refR,
           const std::vector<float>& testL, const std::vector<float>& testR);

// ---- listening-test statistics ----
struct BinomialTest {
  int threshold = 0;  // smallest correct count that is significant at alpha (n + 1: none)
  double power = 0;   // chance of reaching it when each trial succeeds with pTrue
};
BinomialTest binomial(int n, double alpha, double pTrue);

// ---- loudness ----
// ITU-R BS.1770 gated integrated loudness (LUFS) of channels at 48 kHz; weights default to 1 per
// channel. -70 for no channel, an empty or sub-400 ms first channel, nothing above the gates, or
// a rate other than 48000.
double integratedLUFS(const std::vector<std::vector<float>>& channels,
                      const std::optional<std::vector<double>>& weights = std::nullopt,
                      double fs = 48000);

// ---- synthetic corpus ----
struct Item {
  std::string name;
  std::vector<float> l;
  std::vector<float> r;
};

// The six programmes below, six seconds each at fs, in this order.
std::vector<Item> corpus(double fs);
Item dialogueFilm(int n, double fs);
Item orchestralWide(int n, double fs);
Item electronicBass(int n, double fs);
Item sparseAcoustic(int n, double fs);
Item hardPanned(int n, double fs);
Item delayPanned(int n, double fs);

// ---- room ----
// A 48 kHz room response: the direct sound at directDelay, four early reflections 96 to 995
// samples later, an exponential noise tail (-60 dB in about 0.38 s). Seed 0 stands for
// 0x9E3779B97F4A7C15. Needs length > directDelay + 96 when directDelay < length.
std::vector<float> roomIR(uint64_t seed, int directDelay, int length);
// Sum over devices of each output convolved (causally, cut to the first output's length) with
// its response; devices beyond the last response are ignored.
std::vector<float> simulate(const std::vector<std::vector<float>>& deviceOutputs,
                            const std::vector<std::vector<float>>& irs);

}  // namespace Harness
