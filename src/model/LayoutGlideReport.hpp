#pragma once
// LayoutGlideReport: the render kernel's view of the layout engage/disengage crossfade and of
// its plan generation. `fromEngaged`, `toEngaged` and `startBlock` mean something only when
// `started` is set. Pure value; any thread (trivially copyable).
#include <cstdint>

struct LayoutGlideReport {
  float e = 0.0f;  // crossfade position 0…1
  bool started = false;
  bool fromEngaged = false;
  bool toEngaged = false;
  std::uint64_t startBlock = 0;
  int glideSamples = 0;
  std::uint32_t planGen = 0;  // the kernel's plan-generation word

  bool operator==(const LayoutGlideReport&) const = default;
};
