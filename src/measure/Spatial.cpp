// Bass polarity, DBAP gains, the phantom pair, the Gerzon pan law and the AGC ride.
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

#include "measure/MeasureDSP.hpp"
#include "platform/MathConstants.hpp"

namespace MeasureDSP {

namespace {
// Sign patterns are tried exhaustively; beyond this many devices the rest keep +1.
constexpr std::size_t kMaxPolarityDevices = 16;
}  // namespace

// Tries every sign pattern and keeps the one whose complex sum carries the most power over all
// bins. Device 0 stays at +1 as the reference, because flipping all devices together leaves the
// power unchanged; that halves the search to 2^(m-1) patterns. With single-bin responses 1 and -1,
// pattern 0 sums to 0 and pattern 1 to 2 (power 4), so the answer is {1, -1}.
std::vector<double> solveBassPolarity(
    const std::vector<std::vector<std::pair<double, double>>>& responses) {
  const std::size_t n = responses.size();
  if (n == 0) return {};
  const std::size_t m = std::min(n, kMaxPolarityDevices);
  // The shortest response sets the bin count, so no device is read past its end.
  std::size_t bins = std::numeric_limits<std::size_t>::max();
  for (std::size_t d = 0; d < m; ++d) bins = std::min(bins, responses[d].size());
  std::vector<double> out(n, 1.0);
  double best = -1;
  uint32_t bestPattern = 0;
  for (uint32_t pattern = 0; pattern < (1u << (m - 1)); ++pattern) {
    double power = 0;
    for (std::size_t k = 0; k < bins; ++k) {
      std::complex<double> sum{responses[0][k].first, responses[0][k].second};
      for (std::size_t d = 1; d < m; ++d) {
        const std::complex<double> h{responses[d][k].first, responses[d][k].second};
        sum += ((pattern >> (d - 1)) & 1u) ? -h : h;
      }
      power += std::norm(sum);
    }
    // Strictly greater, so a tie keeps the earlier pattern; with no bins at all every device stays
    // at +1.
    if (power > best) {
      best = power;
      bestPattern = pattern;
    }
  }
  for (std::size_t d = 1; d < m; ++d) out[d] = ((bestPattern >> (d - 1)) & 1u) ? -1.0 : 1.0;
  return out;
}

std::vector<double> dbapGains(const std::vector<Point>& positions, Point target, double rolloffDB,
                              double spatialBlur, int kNearest) {
  const std::size_t n = positions.size();
  std::vector<double> w(n, 0.0);
  // 6.02 dB is a doubling of amplitude, so that rolloff gives exponent 1 and a weight of one over
  // distance.
  const double exponent = rolloffDB / 6.020599913279624;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = positions[i].first - target.first, dy = positions[i].second - target.second;
    const double d2 = dx * dx + dy * dy;
    // The blur is added in quadrature, so a non-zero blur keeps the distance above zero for a
    // speaker right at the target.
    w[i] = 1.0 / std::pow(std::sqrt(d2 + spatialBlur * spatialBlur), exponent);
  }
  // Zero, a negative count or one covering all speakers keeps them all. The stable sort lets the
  // lower index win among equal weights.
  if (kNearest > 0 && static_cast<std::size_t>(kNearest) < n) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return w[a] > w[b]; });
    for (std::size_t r = static_cast<std::size_t>(kNearest); r < n; ++r) w[order[r]] = 0;
  }
  double power = 0;
  for (double v : w) power += v * v;
  // Scales the squares to sum to 1: two equal weights become 0.707 each. A zero or non-finite sum
  // skips the scaling.
  if (power > 0 && std::isfinite(power)) {
    const double scale = 1.0 / std::sqrt(power);
    for (double& v : w) v *= scale;
  }
  return w;
}

std::optional<PhantomPair> phantomPair(const std::map<std::string, DeviceGeometry>& devices) {
  if (devices.size() < 2) return std::nullopt;
  std::vector<const std::pair<const std::string, DeviceGeometry>*> list;
  for (const auto& e : devices) list.push_back(&e);  // std::map iterates names ascending
  std::optional<PhantomPair> best;
  for (std::size_t i = 0; i < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const DeviceGeometry &a = list[i]->second, &b = list[j]->second;
      // A positive product means both sit on the same side. An azimuth of 0 passes with either
      // side.
      if (!a.confident || !b.confident || a.azimuthDeg * b.azimuthDeg > 0) continue;
      const double base = std::fabs(a.azimuthDeg - b.azimuthDeg);
      // The narrowest pair wins, so -30 and 25 (base 55) beats -30 and 40 (base 70). Equal bases
      // keep the pair met first in name order.
      if (!best || base < best->baseAngle) best = PhantomPair{list[i]->first, list[j]->first, base};
    }
  }
  return best;
}

// Scans the balance between the outer speakers at -base and +base, solves the centre gain for each
// step, and keeps the set whose direction lies closest to the target. Gains return in the order
// -base, centre, +base with squares summing to 1.
std::tuple<double, double, double> gerzonPanGains(double thetaVDeg, double baseDeg) {
  const double target = std::clamp(thetaVDeg, -0.95 * std::fabs(baseDeg), 0.95 * std::fabs(baseDeg));
  const double b = baseDeg * kPi / 180.0;
  const double sb = std::sin(b), cb = std::cos(b);
  bool found = false;
  double bestErr = std::numeric_limits<double>::infinity(), bestRE = 0;
  double ct = 0, cc = 0, cu = 0;
  for (int i = 0; i <= 1900; ++i) {
    const double k = -0.95 + 0.001 * i;
    const double t = 1 + k, u = 1 - k;
    // The centre gain c solves c² - (t+u)c - 2tu·cos(base) = 0, the condition for the
    // amplitude-weighted and energy-weighted directions to agree. At t = u = 1 and a base of 60
    // degrees the roots are 2.414 and -0.414, and the negative one is skipped.
    const double disc = (t + u) * (t + u) + 8 * t * u * cb;
    if (disc < 0) continue;
    const double root = std::sqrt(disc);
    for (double c : {((t + u) + root) / 2, ((t + u) - root) / 2}) {
      if (c < 0) continue;
      const double angle = std::atan2(sb * (u - t), cb * (t + u) + c) * 180.0 / kPi;
      const double ex = sb * (u * u - t * t), ey = cb * (t * t + u * u) + c * c;
      const double rE = std::sqrt(ex * ex + ey * ey) / std::max(t * t + u * u + c * c, 1e-12);
      const double err = std::fabs(angle - target);
      // A clearly smaller angle error wins; within 0.05 degrees of the best, the longer energy
      // vector does. Keeping the minimum error below stops that tolerance from creeping upward
      // over successive swaps.
      if (err < bestErr - 0.001 || (err < bestErr + 0.05 && rE > bestRE + 1e-9)) {
        bestErr = std::min(bestErr, err);
        bestRE = rE;
        ct = t;
        cc = c;
        cu = u;
        found = true;
      }
    }
  }
  if (!found) return {0.7071, 0.0, 0.7071};
  const double norm = std::sqrt(ct * ct + cu * cu + cc * cc);
  return {ct / norm, cc / norm, cu / norm};
}

// Measures how far the gain from input to output moves, as the spread between high and middling
// block gains in dB. Both signals must be time-aligned, since blocks are compared at equal
// indices.
double agcRideDB(const std::vector<float>& input, const std::vector<float>& output, double fs) {
  const std::size_t n = std::min(input.size(), output.size());
  const auto block = static_cast<std::size_t>(fs * 0.05);
  if (block == 0) return 0;
  std::vector<double> gains;
  for (std::size_t start = 0; start + block <= n; start += block) {
    double si = 0, so = 0;
    for (std::size_t i = start; i < start + block; ++i) {
      si += static_cast<double>(input[i]) * input[i];
      so += static_cast<double>(output[i]) * output[i];
    }
    // Blocks with an input mean square at or below 1e-6 (-60 dB relative to 1.0) are left out, as
    // their ratio says little about gain.
    if (si / static_cast<double>(block) <= 1e-6) continue;
    gains.push_back(10.0 * std::log10(std::max(so, 1e-12) / std::max(si, 1e-12)));
  }
  // Twenty blocks of 50 ms are one second of usable signal; less reports no ride.
  if (gains.size() < 20) return 0;
  std::sort(gains.begin(), gains.end());
  const std::size_t last = gains.size() - 1;
  // Percentiles rather than extremes, so a few odd blocks don't set the result. With 21 gains the
  // indices are 19 and 6.
  return gains[static_cast<std::size_t>(static_cast<double>(last) * 0.95)] -
         gains[static_cast<std::size_t>(static_cast<double>(last) * 0.3)];
}

}  // namespace MeasureDSP
