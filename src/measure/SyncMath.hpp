#pragma once
// SyncMath: the sync tracker's estimators — band-passing, the pilot burst search, content lags
// from a speaker's render ring, content similarity, per-band group delay and the robust skew
// slope. Stateless; any thread but the real-time ones (they allocate).
//
// Host times are unsigned ticks; a host time of 0 means "never stamped" and makes the timed
// estimators answer none.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace SyncMath {

// One second-order cookbook high-pass (highPass) or low-pass section of Q 0.7071 at fc, run
// twice over x in single precision.
std::vector<float> biquadPass(const std::vector<float>& x, double fs, double fc, bool highPass);
// High-pass at lo, then low-pass at hi (each a biquadPass).
std::vector<float> bandPass(const std::vector<float>& x, double fs, double lo, double hi);

struct PilotReading {
  double lag = 0;     // ms after the burst's due time, refined below a sample
  double snr = 0;     // correlation peak over the median of the search window
  double phase = 0;   // carrier phase of the coherent fit, radians (0 without a quadrature template)
  double lagPhi = 0;  // lag refined by the carrier phase, ms (= lag without a quadrature template)
};

using Trace = std::function<void(const std::string&)>;

// Finds the pilot burst written at render position burstPos in the band-passed capture micHP,
// searching from 20 ms before its due place to maxLagMs after; none when it fails the SNR,
// dominance or rival-code tests. Prefers the first arrival over a stronger later one; with a
// quadrature template (the same burst on the sine carrier, filtered like `pilot`) the lag is
// refined from the carrier phase.
std::optional<PilotReading> pilotLag(const std::vector<float>& micHP, uint64_t micStartHost,
                                     const std::vector<float>& pilot, int64_t burstPos,
                                     int64_t anchorPos, uint64_t anchorHost,
                                     double hostTicksPerSec, double fs, double maxLagMs,
                                     double minSNR,
                                     const std::vector<std::vector<float>>& rivalTemplates,
                                     const std::vector<float>* quadTemplate, double carrierHz,
                                     const Trace& trace = {});

struct LagReading {
  double lag = 0;  // ms
  double snr = 0;
};

// The lag of a speaker from the unfiltered capture correlated with one second of its render
// ring (ring positions are ringWrite-relative: position p lives at ring[p mod ringSize] while
// ringWrite - ringSize <= p < ringWrite), over lags 0 ... maxLagMs.
std::optional<LagReading> deviceLag(const std::vector<float>& mic, uint64_t micStartHost,
                                    const std::vector<float>& ring, int64_t ringSize,
                                    int64_t ringWrite, int64_t anchorPos, uint64_t anchorHost,
                                    double hostTicksPerSec, double fs, double maxLagMs,
                                    double minSNR);
// The same estimator under the name the sync cycle uses for its content path.
inline std::optional<LagReading> deviceLagMusic(const std::vector<float>& mic,
                                                uint64_t micStartHost,
                                                const std::vector<float>& ring, int64_t ringSize,
                                                int64_t ringWrite, int64_t anchorPos,
                                                uint64_t anchorHost, double hostTicksPerSec,
                                                double fs, double maxLagMs, double minSNR) {
  return deviceLag(mic, micStartHost, ring, ringSize, ringWrite, anchorPos, anchorHost,
                   hostTicksPerSec, fs, maxLagMs, minSNR);
}

// How alike two speakers' programmes were in the second before atHost: the peak normalised
// cross-correlation over +-20 ms (above 0.6: the same content).
double referenceSimilarity(const std::vector<float>& ringA, int64_t anchorPosA,
                           uint64_t anchorHostA, const std::vector<float>& ringB,
                           int64_t anchorPosB, uint64_t anchorHostB, int64_t ringSize,
                           uint64_t atHost, double hostTicksPerSec, double fs);

struct BandDelay {
  double f = 0;    // band centre, Hz
  double ms = 0;   // group delay of the capture against the reference
  double coh = 0;  // mean magnitude coherence in the band
};
// Per-band group delay of mic against ref around a known lag, from 8192-point Hann frames with a
// hop of 4096; empty when the lag is negative or the signals are too short.
std::vector<BandDelay> bandGroupDelay(const std::vector<float>& mic, const std::vector<float>& ref,
                                      double knownLagMs, double fs);

// Theil-Sen slope of (t, v) points over pairs more than 1 apart in t; none for fewer than four
// points or three such pairs.
std::optional<double> robustSlope(const std::vector<std::pair<double, double>>& points);

}  // namespace SyncMath
