#pragma once
// XorShift: the deterministic 64-bit noise generator every self-test, instrument and synthetic
// programme draws from (shifts 13, 7, 17), so every run and machine sees the same signals. A
// plain value: the caller owns it; one generator belongs to one thread. No allocation.
#include <cstdint>

struct XorShift {
  static constexpr uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ull;

  // The state. Set directly it is used as it is (a state of 0 stays 0 for ever and every value
  // is then -1); the seeding constructor replaces a seed of 0.
  uint64_t s = kZeroSeedReplacement;

  XorShift() = default;
  explicit XorShift(uint64_t seed) : s(seed == 0 ? kZeroSeedReplacement : seed) {}

  // Advances the state (s ^= s << 13; s ^= s >> 7; s ^= s << 17) and returns the new state.
  uint64_t step() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }

  // Advances, then returns float(s >> 11) * 2^-52 - 1 in single precision: one rounding in the
  // conversion, an exact scaling, then the subtraction in single precision. In [-1, 1].
  float bipolar() {
    step();
    return float(s >> 11) * 0x1.0p-52f - 1.0f;
  }

  // Advances, then returns (s >> 11) * 2^-52 - 1 in double precision (exact conversion), in
  // [-1, 1), for the draws that are specified in double.
  double bipolarDouble() {
    step();
    return double(s >> 11) * 0x1.0p-52 - 1.0;
  }
};
