#pragma once
// LayoutEngageRamp: the record of the layout renderer's last engage/disengage glide, as the
// render kernel publishes it in one 64-bit word: bit 63 a record exists, bit 62 the glide's
// from state (1 engaged, 0 the shipped role map), bit 61 its to state, bits 0-60 the front
// end's block counter at the glide's first call. Also the glide's length: 256 × the number
// of 256-sample hops the bus's sector fade (a ← a + 0.05·(1 - a) in single precision, snapped
// to 1 above 0.999, from 0) takes to reach 1: 135 hops, 34560 samples.
//
// Threads: pure values and functions; any thread (real-time safe).
#include <cstdint>

struct LayoutEngageRamp {
  bool exists = false;
  bool fromEngaged = false;
  bool toEngaged = false;
  uint64_t startBlock = 0;

  static constexpr uint64_t kExists = uint64_t(1) << 63;
  static constexpr uint64_t kFrom = uint64_t(1) << 62;
  static constexpr uint64_t kTo = uint64_t(1) << 61;
  static constexpr uint64_t kBlockMask = kTo - 1;

  uint64_t word() const {
    if (!exists) return 0;
    return kExists | (fromEngaged ? kFrom : 0) | (toEngaged ? kTo : 0) | (startBlock & kBlockMask);
  }
  static LayoutEngageRamp decode(uint64_t w) {
    LayoutEngageRamp r;
    r.exists = (w & kExists) != 0;
    if (!r.exists) return r;
    r.fromEngaged = (w & kFrom) != 0;
    r.toEngaged = (w & kTo) != 0;
    r.startBlock = w & kBlockMask;
    return r;
  }
  bool operator==(const LayoutEngageRamp&) const = default;
};

namespace LayoutRamp {
inline constexpr int kHop = 256;
// Hops the bus's sector fade takes from 0 to 1 (at most 100000).
int fadeHops();
// The glide length in samples (kHop × fadeHops()).
int rampN();
}  // namespace LayoutRamp
