/*
 * Derives the glide length by replaying the bus's fade recurrence hop by hop.
 */
#include "render/LayoutEngageRamp.hpp"

#include "render/ExtractionBus.hpp"

namespace LayoutRamp {

int fadeHops() {
  float a = 0.f;
  int hops = 0;
  while (a < 1.f && hops < 100000) {
    a = a + ExtractionBus::kSectorFadeStep * (1.f - a);
    // The step only approaches 1; this snap ends the loop.
    if (a > ExtractionBus::kSectorFadeSnapUp) a = 1.f;
    ++hops;
  }
  return hops;
}

int rampN() { return kHop * fadeHops(); }

}  // namespace LayoutRamp
