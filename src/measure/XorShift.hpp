#pragma once
// XorShift: the 64-bit xorshift generator behind every piece of test noise and the measurement
// stimuli that need reproducible noise (the AGC probe, the low-frequency bed). The same seed
// gives the same sequence on every machine. A value type; any thread.
#include <cstdint>

namespace MeasureDSP {

struct XorShift {
  uint64_t s = 0;

  // Advances the state by one step (<<13, >>7, <<17 on 64 bits).
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  // The next draw in [-1, 1), computed in single precision.
  float bipolar() {
    uint64_t x = next();
    return static_cast<float>(x >> 11) * 2.220446049250313e-16f - 1.0f;
  }
  // The next draw in [-1, 1), computed in double precision.
  double bipolarDouble() {
    uint64_t x = next();
    return static_cast<double>(x >> 11) * 2.220446049250313e-16 - 1.0;
  }
};

}  // namespace MeasureDSP
