/*
 * Sums the gains as vectors pointing at their azimuths, once weighted by the gain and once by its
 * square, then normalises each sum into a length and a direction.
 */
#include "evaluation/metrics/GerzonVectors.hpp"

#include <algorithm>
#include <cmath>

namespace Harness {

GerzonVectors gerzonVectors(const std::vector<double>& gains, const std::vector<double>& azimuthsDeg) {
  constexpr double kPi = 3.14159265358979323846;
  double vx = 0, vy = 0, g = 0, ex = 0, ey = 0, g2 = 0;
  const std::size_t n = std::min(gains.size(), azimuthsDeg.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double phi = azimuthsDeg[i] * kPi / 180.0;
    const double gi = gains[i];
    vx += gi * std::cos(phi);
    vy += gi * std::sin(phi);
    g += gi;
    ex += gi * gi * std::cos(phi);
    ey += gi * gi * std::sin(phi);
    g2 += gi * gi;
  }
  GerzonVectors out;
  // Gains 1 and 1 at -30 and 30 degrees give vx 1.732 and g 2, so rV is 0.866.
  out.rV = std::fabs(g) > 1e-12 ? std::sqrt(vx * vx + vy * vy) / g : 0.0;
  out.rE = g2 > 1e-12 ? std::sqrt(ex * ex + ey * ey) / g2 : 0.0;
  out.thetaV = std::atan2(vy, vx) * 180.0 / kPi;
  out.thetaE = std::atan2(ey, ex) * 180.0 / kPi;
  return out;
}

}  // namespace Harness
