#pragma once
// The DSP kit pieces the render core's plans and carried states are made of (biquad sections,
// the alignment delay line, room-correction profiles), with the small helpers the kernel uses
// on them. Real-time safe.
#include <cmath>

#include "platform/dsp/Biquad.hpp"
#include "platform/dsp/DelayLine.hpp"
#if __has_include("platform/dsp/RoomEQProfile.hpp")
#include "platform/dsp/RoomEQProfile.hpp"
#define QUILLARY_HAVE_ROOM_EQ_PROFILE 1
#else
// Until the DSP kit's profile lands: the same fields.
#include <vector>
struct RoomEQProfile {
  std::vector<BiquadCoeffs> sections;
  float trim = 1;
};
#endif

inline float biquadTick(const BiquadCoeffs& c, BiquadState& s, float x) { return s.process(c, x); }

inline bool biquadStateFinite(const BiquadState& s) {
  return std::isfinite(s.z1) && std::isfinite(s.z2);
}
