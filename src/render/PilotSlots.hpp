#pragma once
// Pilot slots of a render plan: every acoustic member (a device with at least one channel whose
// uid does not begin "net:") gets one slot of the pilot cycle, in the order of the engine
// state's devices; network nodes take none and shift no one. Slots 0 ... 6 carry a pilot burst
// (the Gold code of the slot on the device's carrier); an eighth or later member keeps its slot
// number but plays no pilot. Every pilot device shares one cycle, sized for the number of
// acoustic members (capped at 7 slots).
//
// Threads: the plan builder's thread (allocates; the burst is copied into the plan here).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/EngineState.hpp"
#include "render/RenderPlan.hpp"

namespace PilotSlots {

// Fills pilot (the burst template, peak 1), pilotOffset, pilotCycle and pilotGain (the render
// level times the device's pilot gain) of the plan's acoustic devices.
// carriers: uid -> carrier frequency in Hz (a device without one plays no pilot);
// gains: uid -> pilot gain multiplier (default 1).
void assign(RenderPlan& plan, const std::vector<DeviceRenderState>& devices,
            const std::map<std::string, double>& carriers,
            const std::map<std::string, double>& gains);

// Where the pilot burst of a device stands in frame `renderIndex` (counted from the first
// rendered frame): the position within the device's cycle, in 0 ... pilotCycle - 1.
inline int64_t cyclePosition(const DevicePlan& dev, int64_t renderIndex) {
  const int64_t cycle = dev.pilotCycle;
  const int64_t pos = (renderIndex - dev.pilotOffset) % cycle;
  return pos < 0 ? pos + cycle : pos;
}

// Reads a device's pilot sample by sample through one stretch of frames (IO thread: no
// allocation). An empty cursor adds nothing.
struct Cursor {
  const float* wave = nullptr;
  int64_t length = 0, cycle = 0, pos = 0;
  float gain = 0;

  // The cursor for the frames starting at renderIndex, or an empty one when the device has no
  // pilot or emission is off.
  static Cursor at(const DevicePlan& dev, int64_t renderIndex, bool emit) {
    Cursor c;
    if (!emit || dev.pilot.empty() || dev.pilotCycle <= 0) return c;
    c.wave = dev.pilot.data();
    c.length = int64_t(dev.pilot.size());
    c.cycle = dev.pilotCycle;
    c.pos = cyclePosition(dev, renderIndex);
    c.gain = dev.pilotGain;
    return c;
  }
  explicit operator bool() const { return wave != nullptr; }
  float next() {
    const float v = pos < length ? wave[pos] * gain : 0.f;
    if (++pos == cycle) pos = 0;
    return v;
  }
};

}  // namespace PilotSlots
