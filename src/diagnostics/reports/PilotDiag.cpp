/*
 * Records eight seconds from the microphone, band-filters them and correlates the result with the
 * pilot waveforms of codes 0 to 2 at two carrier frequencies. For a code that correlates, the
 * printed line gives the chosen carrier's snr, the largest correlation peaks and whether two of
 * them lie a whole 2 to 7 seconds apart. A missing input device or a failed recording ends the run
 * with a "diag failed" line. Output goes through the caller's callback.
 */
#include "diagnostics/reports/PilotDiag.hpp"

#include <algorithm>
#include <cmath>

#include "measure/FftOps.hpp"
#include "measure/MeasureDSP.hpp"
#include "measure/MicCapture.hpp"
#include "model/Pilot.hpp"
#include "measure/SyncMath.hpp"
#include "platform/HostClock.hpp"
#include "platform/Text.hpp"

namespace PilotDiag {

namespace {

constexpr double kFs = 48000;
constexpr int kPeaks = 6;
constexpr int64_t kPeakGuard = 2400;  // +-50 ms around a taken peak

double rms(const std::vector<float>& x) {
  if (x.empty()) return 0;
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

std::string codeLine(int code, const std::vector<float>& hp) {
  const auto& t185 = Pilot::waveform(code, kFs, 18500, false);
  const auto& t178 = Pilot::waveform(code, kFs, 17800, false);
  const auto n = static_cast<int64_t>(hp.size());
  const auto p185 = MeasureDSP::xcorrPeak(hp, 0, n, t185);
  const auto p178 = MeasureDSP::xcorrPeak(hp, 0, n, t178);
  double carrier = 0;
  std::optional<MeasureDSP::Peak> chosen;
  // On equal snr the strict comparison keeps 18.5 kHz. A lone 17.8 kHz peak counts only with a
  // positive snr; otherwise the code reports no correlation.
  if (p185 && p178) {
    const bool low = p178->snr > p185->snr;
    carrier = low ? 17800 : 18500;
    chosen = low ? p178 : p185;
  } else if (p185) {
    carrier = 18500;
    chosen = p185;
  } else if (p178 && p178->snr > 0) {
    carrier = 17800;
    chosen = p178;
  }
  if (!chosen) return Text::format("code %d: no correlation", code);
  const auto& w = carrier == 17800 ? t178 : t185;
  std::string line = Text::format("code %d @%.1f kHz: ", code, carrier / 1000.0);

  std::vector<double> c = MeasureDSP::FftOps::correlate(hp.data(), hp.size(), w.data(), w.size());
  // Taking magnitudes lets a match of inverted polarity count as a peak too.
  for (auto& v : c) v = std::fabs(v);
  // Taken before the search below starts zeroing, so it stays the 100% mark for the printed peaks.
  const double G = c.empty() ? 0 : *std::max_element(c.begin(), c.end());
  std::vector<std::pair<double, double>> peaks;  // time s, value
  // Each round takes the largest value left, then clears its surroundings so that the next round
  // finds a separate arrival and not the flank of the same one. A peak at 48,000 is stored as 1.00
  // s and clears 45,600 to 50,399.
  for (int p = 0; p < kPeaks && !c.empty(); ++p) {
    const auto it = std::max_element(c.begin(), c.end());
    const auto k = static_cast<int64_t>(it - c.begin());
    peaks.emplace_back(static_cast<double>(k) / kFs, *it);
    const int64_t lo = std::max<int64_t>(k - kPeakGuard, 0);
    const int64_t hi = std::min<int64_t>(k + kPeakGuard, static_cast<int64_t>(c.size()));
    std::fill(c.begin() + lo, c.begin() + hi, 0.0);
  }
  int period = 0;
  // Shorter periods are tried first and the first match ends the search. Peaks at 1.200 s and
  // 5.205 s are 4.005 s apart, within the 10 ms tolerance of 4, so they report a 4 s period unless
  // another pair fits 2 or 3.
  for (int P = 2; P <= 7 && !period; ++P)
    for (std::size_t a = 0; a < peaks.size() && !period; ++a)
      for (std::size_t b = a + 1; b < peaks.size(); ++b)
        if (std::fabs(std::fabs(peaks[a].first - peaks[b].first) - P) < 0.01) {
          period = P;
          break;
        }
  line += Text::format("snr %.1f", chosen->snr);
  line += period ? " PERIODIC-" + std::to_string(period) + "s ✓" : std::string(" no 2–7 s period");
  line += " peaks:";
  for (const auto& [t, v] : peaks) line += Text::format(" %.2fs(%.0f%%)", t, 100.0 * v / std::max(G, 1e-12));
  return line;
}

}  // namespace

void run(const std::function<void(const std::string&)>& printLine) {
  auto system = sharedAudioSystem();
  if (!system) {
    // Printed here because the overload that normally prints it is not reached without an audio
    // system.
    printLine("recording 8 s…");
    printLine("diag failed: No input device for sync tracking.");
    return;
  }
  run(*system, printLine);
}

void run(AudioSystem& system, const std::function<void(const std::string&)>& printLine) {
  printLine("recording 8 s…");
  auto rec = MicCapture::record(system, 8, kFs);
  if (!rec) {
    printLine("diag failed: " + rec.error);
    return;
  }
  const auto& x = rec.recording->samples;
  printLine("mic startHost=" + std::to_string(rec.recording->startHost) + " machNow=" +
            std::to_string(HostClock::now()) + " samples=" + std::to_string(x.size()));
  const auto hp = SyncMath::bandPass(x, kFs, 15800, 20200);
  // Setting the filtered level beside the full one shows how much of the recording lies in the
  // band used for correlation.
  printLine(Text::format("16.8–20.2 kHz band RMS %.6f (full %.4f)", rms(hp), rms(x)));
  for (int code = 0; code < 3; ++code) printLine(codeLine(code, hp));
}

}  // namespace PilotDiag
