#pragma once
// The tap-volume makeup rule: the system volume scalar s of the tap attenuates what the render
// core captures, so the core makes it up again, linearly in dB from 0 dB at full volume to
// +24 dB at zero volume; a muted tap gets no makeup. The engine stores the makeup as the front
// end's volume target and sets the equal-loudness attenuation from the same scalar.
//
// Pure functions; any thread.
#include <algorithm>
#include <cmath>

namespace TapVolumeMakeup {

// The linear makeup gain (single precision): 1 when muted, 10^(24/20) when s <= 0, else
// 10^(24 (1 - min(s, 1)) / 20).
inline float makeup(float s, bool muted) {
  if (muted) return 1.f;
  if (!(s > 0.f)) return std::pow(10.f, 24.f / 20.f);
  return std::pow(10.f, 24.f * (1.f - std::min(s, 1.f)) / 20.f);
}

// The equal-loudness attenuation in dB for the scalar: 30 (1 - s') with s' = 0 when s <= 0,
// else min(s, 1).
inline double equalLoudnessAttDB(double s) {
  const double clamped = s > 0 ? std::min(s, 1.0) : 0.0;
  return 30.0 * (1.0 - clamped);
}

}  // namespace TapVolumeMakeup
