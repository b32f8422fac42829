#pragma once
// RoomEQProfile: one device's room correction as the plan builder applies it: a cascade of
// biquad sections (a0 = 1, single precision) and the linear trim that brings the cascade's
// peak gain down to 0 dB. A plain value, copied freely; built off the real-time threads.
#include <vector>

#include "platform/dsp/Biquad.hpp"

struct RoomEQProfile {
  std::vector<BiquadCoeffs> sections;
  float trim = 1.0f;  // linear gain, at most 1

  // The profile of these sections at this sample rate: no sections give trim 1; otherwise the
  // cascade's magnitude is evaluated at 400 log-spaced frequencies from 30 Hz to 20 kHz (each
  // section |B| / max(|A|, 1e-15)), the peak is the largest 20 log10(product + 1e-12) dB, and
  // the trim is 10^(-peak / 20) when the peak is 0 dB or more, else 1 (a cascade that only cuts
  // is not made louder). Any thread.
  static RoomEQProfile make(std::vector<BiquadCoeffs> sections, double sampleRate);

  bool operator==(const RoomEQProfile&) const = default;
};
