/*
 * Wraps the process's allocation probe and keeps the last window's counts per thread, so repeated
 * disarms can return them.
 */
#include "render/LayoutMallocProbe.hpp"

#include <vector>

#include "platform/AllocationProbe.hpp"

namespace LayoutMallocProbe {

namespace {
thread_local Counts tLast;
}

bool arm() {
  if (!AllocationProbe::installed()) return false;
  return AllocationProbe::arm();
}

Counts disarm() {
  if (!AllocationProbe::installed()) return tLast;
  const AllocationProbe::Window w = AllocationProbe::disarm();
  tLast = Counts{int64_t(w.allocs), int64_t(w.frees)};
  return tLast;
}

Control control() {
  if (!arm()) return Control{};
  Counts c;
  {
    std::vector<float> list(4096, 1.0f);
    // Disarming while the list is still alive counts its allocation but leaves its free outside
    // the window.
    c = disarm();
    volatile float keep = list[4095];
    (void)keep;
  }
  return Control{c.allocs > 0, c.allocs};
}

}  // namespace LayoutMallocProbe
