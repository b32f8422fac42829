#pragma once
// The stage-to-angle rule: the azimuth the engine renders for a device drawn at stage point
// (x, y) of the unit square (x grows to the right, y towards the back of the room), heard from
// the listener point (lx, ly) in a room widthM metres wide. Degrees, negative to the left, 0
// straight ahead, ±90 abeam, ±180 behind; 0 on the listener point itself. 64-bit throughout.
// Pure; any thread.
#include <cmath>
#include <numbers>

namespace StageAzimuth {

inline double degrees(double x, double y, double lx, double ly, double widthM) {
  const double dx = (x - lx) * widthM;
  const double dy = (y - ly) * widthM;
  if (dx == 0 && dy == 0) return 0.0;
  return std::atan2(dx, -dy) * 180 / std::numbers::pi;
}

}  // namespace StageAzimuth
