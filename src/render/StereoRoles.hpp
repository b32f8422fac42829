#pragma once
// What each role receives from a stereo source on the stereo path: the front and rear left
// roles the plain left signal, the right roles the plain right signal, the centre the
// separated source centre, and the bass role the weighted sum of both sides. The plan builder
// turns these into channel weights and the render kernel applies them; the values are exact
// in single precision (a weight of 1 passes a sample unchanged).
//
// Pure functions; any thread, real-time safe.
#include "model/Role.hpp"

namespace StereoRoles {

// The bass role's weight on each side of the sum.
inline constexpr float kSubWeight = 0.7071f;

// The value role r receives from (plainL, plainR, srcC); top roles take their side's signal.
inline float value(Role r, float plainL, float plainR, float srcC) {
  switch (r) {
    case Role::L:
    case Role::RL:
    case Role::TL:
      return plainL;
    case Role::R:
    case Role::RR:
    case Role::TR:
      return plainR;
    case Role::C:
      return srcC;
    case Role::SUB:
      return kSubWeight * (plainL + plainR);
  }
  return 0.f;
}

}  // namespace StereoRoles
