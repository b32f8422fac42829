#include "render/LayoutEngageRamp.hpp"

namespace LayoutRamp {

int fadeHops() {
  float a = 0.f;
  int hops = 0;
  while (a < 1.f && hops < 100000) {
    a = a + 0.05f * (1.f - a);
    if (a > 0.999f) a = 1.f;
    ++hops;
  }
  return hops;
}

int rampN() { return kHop * fadeHops(); }

}  // namespace LayoutRamp
