// The pilot burst search: correlation envelope, SNR, first arrival, dominance, rival codes and
// the carrier-coherent refinement.
#include <algorithm>
#include <cmath>
#include <complex>

#include "measure/FftOps.hpp"
#include "platform/MathConstants.hpp"
#include "measure/MeasureDSP.hpp"
#include "model/Pilot.hpp"
#include "measure/SyncMath.hpp"
#include "platform/Text.hpp"

namespace SyncMath {
namespace FftOps = MeasureDSP::FftOps;

namespace {

// Search starts this long before the burst's due time.
constexpr double kPreSeconds = 0.020;
// An earlier peak is the direct sound when it is within this time of the strongest and at
// least this fraction of its height.
constexpr double kDirectSearchSeconds = 0.030;
constexpr double kDirectFraction = 0.35;
// The strongest peak must stand this far above anything outside its own arrival cluster.
constexpr double kMinDominance = 1.4;
// A rival code this much stronger (per unit template energy) over the burst's span explains it.
constexpr double kRivalRatio = 1.5;

struct Envelope {
  std::vector<double> i, q, env;
};

Envelope envelope(const float* x, std::size_t n, const std::vector<float>& inPhase,
                  const std::vector<float>& quad) {
  Envelope e;
  e.i = FftOps::correlate(x, n, inPhase.data(), inPhase.size());
  e.q = FftOps::correlate(x, n, quad.data(), quad.size());
  const std::size_t m = std::min(e.i.size(), e.q.size());
  e.env.resize(m);
  for (std::size_t p = 0; p < m; ++p) e.env[p] = std::hypot(e.i[p], e.q[p]);
  return e;
}

double energyOf(const std::vector<float>& t) {
  double s = 0;
  for (float v : t) s += static_cast<double>(v) * v;
  return s;
}


}  // namespace

std::optional<PilotReading> pilotLag(const std::vector<float>& micHP, uint64_t micStartHost,
                                     const std::vector<float>& pilot, int64_t burstPos,
                                     int64_t anchorPos, uint64_t anchorHost,
                                     double hostTicksPerSec, double fs, double maxLagMs,
                                     double minSNR,
                                     const std::vector<std::vector<float>>& rivalTemplates,
                                     const std::vector<float>* quadTemplate, double carrierHz,
                                     const Trace& trace) {
  auto say = [&](const std::string& msg) {
    if (trace) trace(msg);
  };
  if (micStartHost == 0 || anchorHost == 0) {
    say("guard: anchor/micStart zero");
    return std::nullopt;
  }
  if (pilot.empty() || fs <= 0 || hostTicksPerSec <= 0) {
    say("xcorr: no result");
    return std::nullopt;
  }
  const auto n = static_cast<int64_t>(micHP.size());
  const auto L = static_cast<int64_t>(pilot.size());
  const double hostOffset = static_cast<double>(static_cast<int64_t>(micStartHost - anchorHost));
  // Capture index at which the burst is due.
  const double due = static_cast<double>(burstPos - anchorPos) - fs * hostOffset / hostTicksPerSec;
  int64_t from = static_cast<int64_t>(std::floor(due)) - static_cast<int64_t>(fs * kPreSeconds);
  int64_t to = static_cast<int64_t>(std::ceil(due)) + static_cast<int64_t>(maxLagMs * fs / 1000.0) + L;
  from = std::clamp<int64_t>(from, 0, n);
  to = std::clamp<int64_t>(to, 0, n);
  if (to - from <= L + 16) {
    say(Text::format("window: rel %.2fs out of capture", due / fs));
    return std::nullopt;
  }

  const std::vector<float> quad = quadTemplate ? *quadTemplate : FftOps::hilbert(pilot);
  Envelope e = envelope(micHP.data() + from, static_cast<std::size_t>(to - from), pilot, quad);
  if (e.env.empty()) {
    say("xcorr: no result");
    return std::nullopt;
  }
  const auto& env = e.env;
  const auto m = static_cast<int64_t>(env.size());
  int64_t peak = 0;
  for (int64_t p = 1; p < m; ++p)
    if (env[static_cast<std::size_t>(p)] > env[static_cast<std::size_t>(peak)]) peak = p;
  const double peakVal = env[static_cast<std::size_t>(peak)];
  const double med = MeasureDSP::medianOf(env);
  const double snr = peakVal / (med + 1e-12);
  if (snr < minSNR) {
    say(Text::format("snr %.1f < %.0f @rel %.2fs", snr, minSNR,
                     static_cast<double>(from + peak) / fs));
    return std::nullopt;
  }

  // First arrival: the earliest clear local maximum shortly before the strongest peak.
  const auto chip = std::max<int64_t>(1, static_cast<int64_t>(fs / Pilot::kChipRateHz));
  int64_t arr = peak;
  for (int64_t q = std::max<int64_t>(0, peak - static_cast<int64_t>(fs * kDirectSearchSeconds));
       q <= peak - 2 * chip; ++q) {
    const double v = env[static_cast<std::size_t>(q)];
    if (v < kDirectFraction * peakVal || v / (med + 1e-12) < minSNR) continue;
    bool isMax = true;
    for (int64_t k = std::max<int64_t>(0, q - chip); k <= std::min(m - 1, q + chip) && isMax; ++k)
      if (env[static_cast<std::size_t>(k)] > v) isMax = false;
    if (isMax) {
      arr = q;
      break;
    }
  }
  if (arr != peak)
    say(Text::format("direct %.1f ms before strongest peak",
                     static_cast<double>(peak - arr) / fs * 1000.0));

  // Dominance of the arrival cluster over everything else in the window.
  double side = 0;
  for (int64_t p = 0; p < m; ++p)
    if (p < arr - 2 * chip || p > peak + 2 * chip) side = std::max(side, env[static_cast<std::size_t>(p)]);
  const double dominance = side > 0 ? peakVal / side : 1e9;

  // Sub-sample position of the arrival from the envelope.
  double frac = 0;
  if (arr > 0 && arr + 1 < m) {
    const double ym = env[static_cast<std::size_t>(arr - 1)], y0 = env[static_cast<std::size_t>(arr)],
                 yp = env[static_cast<std::size_t>(arr + 1)];
    const double den = ym - 2 * y0 + yp;
    if (den < 0) frac = std::clamp(0.5 * (ym - yp) / den, -0.5, 0.5);
  }
  const double tauEnv = static_cast<double>(from + arr) + frac;
  const double lagEnv = (tauEnv - due) / fs * 1000.0;
  if (dominance < kMinDominance) {
    say(Text::format("dominance %.2f < %.2f (snr %.0f, lag %.1f ms)", dominance, kMinDominance,
                     snr, lagEnv));
    return std::nullopt;
  }

  // Identity: does another code explain what we found better?
  const double ourEnergy = std::max(energyOf(pilot), 1e-30);
  const double ours = peakVal / ourEnergy;
  for (const auto& rival : rivalTemplates) {
    if (rival.empty()) continue;
    const auto R = static_cast<int64_t>(rival.size());
    const int64_t rFrom = std::max<int64_t>(0, from + arr - R);
    const int64_t rTo = std::min<int64_t>(n, from + arr + L + R);
    if (rTo - rFrom < R) continue;
    const std::vector<float> rq = FftOps::hilbert(rival);
    Envelope re = envelope(micHP.data() + rFrom, static_cast<std::size_t>(rTo - rFrom), rival, rq);
    double rivalPeak = 0;
    for (double v : re.env) rivalPeak = std::max(rivalPeak, v);
    const double ratio = (rivalPeak / std::max(energyOf(rival), 1e-30)) / ours;
    if (ratio > kRivalRatio) {
      say(Text::format("identity: rival code %.2f× us (lag %.1f ms)", ratio, lagEnv));
      return std::nullopt;
    }
  }

  PilotReading out;
  out.snr = snr;
  out.lag = lagEnv;
  out.lagPhi = lagEnv;
  if (quadTemplate && !quadTemplate->empty()) {
    // Carrier-coherent fit: around the arrival every lag p sees C(p) e^{j w p} = A e^{j w tau};
    // the common phase gives tau modulo half a carrier period, the envelope picks the branch.
    const double w = 2.0 * kPi * carrierHz / fs;
    const double branch = kPi / w;  // half a carrier period, in samples
    const auto half = static_cast<double>(std::max<int64_t>(1, chip / 2));
    // A window symmetric about the current estimate: a spectrum tilted by the path puts an odd
    // phase on either side of the true position, which then cancels.
    auto fit = [&](double centre, double& psiOut, double& fusionOut) {
      std::complex<double> sum = 0;
      double largest = 0;
      std::vector<std::complex<double>> zs;
      const auto p0 = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(centre - half)) - from);
      const auto p1 = std::min<int64_t>(m - 1, static_cast<int64_t>(std::floor(centre + half)) - from);
      for (int64_t p = p0; p <= p1; ++p) {
        const double at = static_cast<double>(from + p);
        const std::complex<double> c{e.i[static_cast<std::size_t>(p)], e.q[static_cast<std::size_t>(p)]};
        const std::complex<double> z = c * std::polar(1.0, w * at);
        const double cw = std::cos(kPi * (at - centre) / (2.0 * half));
        sum += z * (cw * cw);
        zs.push_back(z);
        largest = std::max(largest, std::abs(z));
      }
      psiOut = std::arg(sum);
      const std::complex<double> unit = std::polar(1.0, -psiOut);
      double residual = 0;
      for (const auto& z : zs) residual = std::max(residual, std::fabs((z * unit).imag()));
      fusionOut = largest > 0 ? residual / largest : 1.0;
      const double base = psiOut / w;
      return base + std::round((tauEnv - base) / branch) * branch;
    };
    double psi = 0, fusion = 1;
    double tau = fit(tauEnv, psi, fusion);
    tau = fit(tau, psi, fusion);
    const auto best = static_cast<int64_t>(std::llround(tau));
    say(Text::format("coh peak=%lld arr=%lld best=%lld frac=%.3f",
                     static_cast<long long>(from + peak), static_cast<long long>(from + arr),
                     static_cast<long long>(best), tau - static_cast<double>(best)));
    say(Text::format("fusion %.2f", fusion));
    out.phase = psi;
    out.lagPhi = (tau - due) / fs * 1000.0;
    out.lag = out.lagPhi;
  }
  return out;
}

}  // namespace SyncMath
