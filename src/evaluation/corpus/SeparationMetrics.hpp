#pragma once
// SepMetrics: the plain measures of the separation evaluation and the listening-test validation
// (energy, frame activity, identity error of a sum of parts against a bus output, element-wise
// difference and sum, summed power spectra, third-octave gains, attack times, a fourth-order
// Butterworth band filter, Pearson and Spearman correlation). Pure functions at 48 kHz; any thread.
#include <cstddef>
#include <optional>
#include <vector>

namespace SepMetrics {

// The 17 third-octave centres from 200 Hz (repeated multiplication by the cube root of 2 while at
// most 8100 Hz).
const std::vector<double>& thirds();

// Sum of squares, each sample widened to double, in index order; 0 when empty.
double energy(const std::vector<float>& x);

// Root mean square of x over [from, to), the window clamped to x, accumulated in double; 0 for an
// empty window.
double windowRMS(const std::vector<float>& x, long from, long to);

// One entry per whole frame of `frame` samples: active when its mean square is above 1e-14 and
// within thresholdDB of the loudest frame. frame >= 1 (a smaller one marks nothing).
std::vector<bool> activity(const std::vector<float>& x, int frame, double thresholdDB);

// Error of the parts' sample-wise sum against the bus from `from` to the shortest end, in dB of
// the bus energy (floors 1e-30); -300 dB when both are exactly silent; 0 when `from` is at or past
// that end.
double identityDB(const std::vector<std::vector<float>>& parts, const std::vector<float>& bus,
                  std::size_t from);

// a - b and a + b in single precision over the shorter length.
std::vector<float> diff(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> sum(const std::vector<float>& a, const std::vector<float>& b);

// The 513 bin powers of every short-time frame of x from sample `from` on, added bin by bin.
std::vector<double> powerSpectrum(const std::vector<float>& x, std::size_t from);
// Per centre of thirds(): 10 log10 of test's over ref's band sum (bins 1 to 512 within a third of
// an octave around the centre), floors 1e-30. Both spectra hold 513 bins.
std::vector<double> thirdOctaveGainsDB(const std::vector<double>& test, const std::vector<double>& ref);

// Fourth-order Butterworth high-pass at lo (when lo > 0), then low-pass at hi (when hi > 0);
// x unchanged with neither.
std::vector<float> band(const std::vector<float>& x, double lo, double hi);

// Time (ms) from onset to the middle of the first `win`-sample window, stepped by 1 ms, whose RMS
// reaches 0.8 of the last second's; absent when the signal is too short or no window reaches it.
std::optional<double> attack80ms(const std::vector<float>& x, int onset, int fs, int win);
// The same for a capture of a reference: the first window where the reference is present and the
// shadow/reference amplitude ratio reaches 0.8 of its steady value.
std::optional<double> captureAttack80ms(const std::vector<float>& shadow, const std::vector<float>& ref,
                                        int onset, int fs, int win);

// Pearson correlation over the first min(counts) values; NaN for 2 or fewer, or a constant series.
double pearson(const std::vector<double>& x, const std::vector<double>& y);
// 1-based ranks in input order; ties share the mean of their positions.
std::vector<double> ranks(const std::vector<double>& x);
// Pearson of the ranks of the first min(counts) values of each.
double spearman(const std::vector<double>& x, const std::vector<double>& y);

}  // namespace SepMetrics
