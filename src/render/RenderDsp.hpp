#pragma once
// The DSP kit pieces the render core's plans and carried states are made of (biquad sections,
// the alignment delay line, room-correction profiles), with the small helpers the kernel uses
// on them. Real-time safe.
#include <cmath>

#include "platform/dsp/Biquad.hpp"
#include "platform/dsp/DelayLine.hpp"
#include "model/RoomEQProfile.hpp"

inline float biquadTick(const BiquadCoeffs& c, BiquadState& s, float x) { return s.process(c, x); }

inline bool biquadStateFinite(const BiquadState& s) {
  return std::isfinite(s.z1) && std::isfinite(s.z2);
}
