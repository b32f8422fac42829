#pragma once
// MeasureDSP: the measurement and calibration DSP as stateless functions over arrays in memory
// — test signals, chirp location, spectra on the log grid, biquad rows and correction fits.
// Any thread but the real-time ones (they allocate).
//
// Biquad rows are six doubles [b0, b1, b2, a0 = 1, a1, a2].
#include <cstdint>
#include <optional>
#include <vector>

namespace MeasureDSP {

using Row = std::vector<double>;

// ---- test signals -------------------------------------------------------------------------

// The calibration chirp: Int(0.3 fs) samples of a log chirp 400 Hz -> 4 kHz, peak 0.08, Hann
// window. Its length is the slot length of the calibration programme.
std::vector<float> calChirp(double fs);

// The tuning sweep: Int(4.096 fs) samples of an exponential sine sweep 40 Hz -> 20 kHz,
// amplitude 0.08.
std::vector<float> tuneSweep(double fs);

// The inverse filter of an exponential sweep, and where and how high the sweep convolved with
// it peaks.
struct ESSInverse {
  std::vector<float> inv;
  int64_t refIdx = 0;
  double refVal = 1e-12;
};
ESSInverse essInverse(double fs, double seconds, double f0, double f1);

// Int(fs * seconds) samples of xorshift noise band-passed 25...130 Hz, RMS 0.056567997, with
// 20 ms raised-cosine fades at both ends.
std::vector<float> lfNoiseBed(double fs, double seconds);

// The automatic-gain-control probe: low-passed noise under a pulsing envelope.
std::vector<float> agcProbeStimulus(double fs, double seconds);

// ---- correlation and spectra ---------------------------------------------------------------

struct Peak {
  int64_t idx = 0;
  double rms = 0;
  double snr = 0;
};
// Locates templ in rec[from, to) (clipped to rec) by cross-correlation; none when the window is
// not longer than the template plus 16 samples.
std::optional<Peak> xcorrPeak(const std::vector<float>& rec, int64_t from, int64_t to,
                              const std::vector<float>& templ);

struct Spectrum {
  std::vector<double> freqs;
  std::vector<double> power;
};
// Welch power spectrum: Hann segments of nperseg points, 50 % overlap, mean |X|^2 / sum w^2.
// A slice shorter than one segment gives all-zero power.
Spectrum welch(const float* slice, std::size_t count, double fs, std::size_t nperseg);
inline Spectrum welch(const std::vector<float>& slice, double fs, std::size_t nperseg) {
  return welch(slice.data(), slice.size(), fs, nperseg);
}

// n frequencies from lo to hi, logarithmically spaced ([lo] for n = 1, empty for n = 0).
std::vector<double> logGrid(double lo, double hi, int n);
// The standard grid: logGrid(50, 16000, 120).
std::vector<double> standardGrid();

struct GridResponse {
  std::vector<double> resp;
  std::vector<double> null;
};
// Fine powers averaged into bands around each grid frequency, in dB of recorded over reference.
GridResponse gridResponse(const std::vector<double>& fFine, const std::vector<double>& pRec,
                          const std::vector<double>& pRef, const std::vector<double>& grid);

// Linear convolution by FFT, full length a + b - 1 (empty when either is empty).
std::vector<float> fastConvolve(const std::vector<float>& a, const std::vector<float>& b);

// Median of an ascending list: the middle value, the mean of the two middles for an even count,
// 0 for an empty list.
double trueMedian(const std::vector<double>& sorted);

// ---- biquad rows and the first-generation correction fit -----------------------------------

// Magnitude in dB of one row at f.
double rowMagnitudeDB(const Row& row, double f, double fs);
// Sum of the rows' magnitudes in dB at f (0 for no rows).
double rowsMagnitudeDB(const std::vector<Row>& rows, double f, double fs);
// Peaking-EQ row.
Row peakingRow(double fs, double f0, double gainDB, double q);

// Rows that flatten respDB (taken relative to its median over 400...2000 Hz) between fLo and
// fHi, boosting at most about 4 dB and never into a deep null.
std::vector<Row> fitCorrection(const std::vector<double>& freqs, const std::vector<double>& respDB,
                               double fs, double fLo, double fHi,
                               const std::vector<double>& nullDB);

}  // namespace MeasureDSP
