#pragma once
// MeasureDSP: the measurement and calibration DSP as stateless functions over arrays in memory
// — test signals, chirp location, spectra on the log grid, biquad rows and correction fits.
// Any thread but the real-time ones (they allocate).
//
// Biquad rows are six doubles [b0, b1, b2, a0 = 1, a1, a2].
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "model/DeviceCapability.hpp"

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
// Median of values in any order (same rule as trueMedian).
double medianOf(std::vector<double> values);
// Median of the values whose frequency lies in [lo, hi].
double medianOver(const std::vector<double>& freqs, const std::vector<double>& values, double lo,
                  double hi);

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

// ---- sweep deconvolution and responses -------------------------------------------------------

// A deconvolved sweep recording: the impulse response and where its main impulse lies.
struct ESSDeconv {
  std::vector<float> ir;
  int64_t peak = 0;
  double fs = 48000;
  double sweepSeconds = 4.096;
  double logK = 6.214608098422191;  // ln(f1 / f0)

  // Where the n-th harmonic's impulse lies (ahead of the main one).
  int64_t harmonicIndex(int n) const;
};

// rec convolved with inv and divided by refVal; the main impulse is the largest value within
// 50 ms of hintRecIdx + refIdx. None for an empty recording or a peak of 1e-6 or less.
std::optional<ESSDeconv> deconvolveESS(const std::vector<float>& rec, double fs,
                                       const std::vector<float>& inv, int64_t refIdx,
                                       double refVal, int64_t hintRecIdx, double seconds,
                                       double f0, double f1);
// The deconvolution of the bare tuning sweep: what a perfect path gives.
std::optional<ESSDeconv> essReference(double fs, const std::vector<float>& inv, int64_t refIdx,
                                      double refVal);

// Frequency-dependent-window magnitude (dB) of ir on the grid: a window from 1 ms before the
// peak lasting that plus `cycles` periods, flat to the peak and half-cosine after it.
std::vector<double> fdwMagnitudeDB(const std::vector<float>& ir, int64_t peak, double fs,
                                   const std::vector<double>& grid, double cycles);

// Single-bin transform (re, im) of the deconvolved response at f over up to 0.5 s from 2 ms
// before the peak; (0, 0) with fewer than 257 samples.
std::pair<double, double> lfComplexResponse(const ESSDeconv& deconv, double f);

// The grid response of a sweep measurement (against the reference deconvolution when given),
// joined below about 120 Hz with the Welch response of the recorded low-frequency bed against
// the bed itself when both are given.
GridResponse irGridResponse(const ESSDeconv& deconv, const ESSDeconv* ref,
                            const std::vector<float>* lfRec, const std::vector<float>* lfRef,
                            const std::vector<double>& grid);

// Clarity C50 of the response from its peak, dB; none when too short or silent after 50 ms.
std::optional<double> c50(const ESSDeconv& deconv);
// Decay time T60 (s) of the response band-passed around f0, from a Schroeder decay fit; none
// when the decay is too short or not straight enough to trust.
std::optional<double> modalT60(const std::vector<float>& ir, int64_t peak, double fs, double f0);

// ---- second-generation correction fit and target tilt ----------------------------------------

using ModalT60 = std::function<std::optional<double>(double)>;

// Rows that match respDB to arrayMeanDB (relative matching; flat without a mean) from fLo up to
// the treble ceiling; long-ringing modes get narrow, deep cuts, damped ones broad shallow cuts;
// boosts stay small and out of nulls; the sum of section gains stays within effortCapDB.
std::vector<Row> fitCorrectionV2(const std::vector<double>& freqs,
                                 const std::vector<double>& respDB,
                                 const std::vector<double>* arrayMeanDB, double fs, double fLo,
                                 const std::vector<double>* nullDB, const ModalT60& modalT60At,
                                 double effortCapDB);

// Low shelf at 120 Hz (bass gain) and high shelf at 2500 Hz (treble gain), slope 0.9, each only
// when its gain exceeds 0.1 dB in size.
std::vector<Row> tiltRows(double fs, double bassShelfDB, double trebleShelfDB);

// ---- capability and roles ---------------------------------------------------------------------

// A speaker's capability from its quiet (and optionally loud) response on the grid; c50DB stays
// none (the caller fills it).
DeviceCapability capability(const std::vector<double>& respQuiet,
                            const std::vector<double>* respLoud, const std::vector<double>& grid,
                            double relSensDB, const std::string& transport);

// Suggested role codes by device name or uid: "SUB", "C", "L", "R", "RL", "RR"; every device
// "LR" when there are fewer than two.
std::map<std::string, std::string> suggestRoles(const std::map<std::string, DeviceCapability>& devices);

// ---- bass polarity, geometry, panning, AGC --------------------------------------------------

// One polarity (+1 or -1) per device: the first keeps +1, the others the sign pattern with the
// strongest summed power over the frequencies.
std::vector<double> solveBassPolarity(
    const std::vector<std::vector<std::pair<double, double>>>& responses);

struct DeviceGeometry {
  double rangeM = 0;
  double azimuthDeg = 0;  // negative to the left
  bool confident = false;
};

using Point = std::pair<double, double>;
// DBAP gains of the positions for a target (power sum 1); only the kNearest largest weights stay
// when 0 < kNearest < count.
std::vector<double> dbapGains(const std::vector<Point>& positions, Point target, double rolloffDB,
                              double spatialBlur, int kNearest);

struct PhantomPair {
  std::string a, b;
  double baseAngle = 0;
};
// The confident pair on opposite sides with the smallest base angle.
std::optional<PhantomPair> phantomPair(const std::map<std::string, DeviceGeometry>& devices);

// (l, c, r) gains for speakers at -base, 0, +base that put the velocity vector at thetaV.
std::tuple<double, double, double> gerzonPanGains(double thetaVDeg, double baseDeg);

// How much a device rides its gain: the spread (95th minus 30th percentile) of 50 ms block gains
// of output over input; 0 with fewer than 20 blocks.
double agcRideDB(const std::vector<float>& input, const std::vector<float>& output, double fs);

}  // namespace MeasureDSP
