#pragma once
// Harness::gerzonVectors: velocity and energy vectors (length and direction) of a set of speaker
// gains at given azimuths — how well and where a panned source points. Pure; any thread.
#include <vector>

namespace Harness {

struct GerzonVectors {
  double rV = 0;      // velocity-vector length
  double rE = 0;      // energy-vector length
  double thetaV = 0;  // velocity-vector direction, degrees
  double thetaE = 0;  // energy-vector direction, degrees
};

// Over the first min(gains, azimuths) pairs; azimuths keep the caller's sign convention.
GerzonVectors gerzonVectors(const std::vector<double>& gains, const std::vector<double>& azimuthsDeg);

}  // namespace Harness
