#pragma once
// BiquadCascade: a chain of second-order sections run over a block, giving bit for bit the
// values that sending every sample through every section in turn gives.
//
// Section j works on sample t - j while section 0 takes sample t, so the sections of one step
// do not wait on each other and run side by side in the lanes of two SIMD registers (up to
// eight sections a pass; longer chains take several passes, the first eight sections over the
// whole block, then the next eight). Two chains (e.g. two channels of one device) can run in
// one loop, so that one chain's arithmetic fills the other's waits; groups of three or four
// chains run one chain per lane instead. Every lane performs
// BiquadState::process's operations in the same order and without fused multiply-add, and
// every section sees its own input samples in order, so nothing but the schedule changes.
// Any thread, the real-time ones included (no allocation, no lock); the states must not be
// shared between threads.
#include "platform/dsp/Biquad.hpp"

namespace BiquadCascade {

// One chain over one block: section j has coefficients *coeffs[j] and carries state
// *states[j]; data[0 .. n) is filtered in place. count 0 leaves data as it is.
struct Chain {
  const BiquadCoeffs* const* coeffs = nullptr;
  BiquadState* const* states = nullptr;
  int count = 0;
  float* data = nullptr;
};

void process(const Chain& chain, int n);
// Two chains over blocks of the same length; the same result as processing each alone.
void process(const Chain& a, const Chain& b, int n);
// Any number of chains over blocks of the same length (e.g. every channel of a device); the
// same result as processing each alone. Three or four chains at a time run side by side, one
// chain in each lane of a four-wide register, four samples a step: a chain shorter than the
// group's longest passes its samples through the sections it lacks unchanged.
void process(const Chain* const* chains, int count, int n);

}  // namespace BiquadCascade
