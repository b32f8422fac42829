/*
 * Gives each acoustic device in the plan its place in the shared pilot cycle, its pilot gain and
 * its burst. Devices without a slot or without channels are skipped, and their pilot fields stay
 * as they were.
 */
#include "render/PilotSlots.hpp"

#include "model/Pilot.hpp"

namespace PilotSlots {

void assign(RenderPlan& plan, const std::vector<DeviceRenderState>& devices,
            const std::map<std::string, double>& carriers,
            const std::map<std::string, double>& gains) {
  const std::map<std::string, int> slots = Pilot::slotMap(devices);
  const int members = int(slots.size());
  const double fs = plan.sampleRate;
  const int cycle = int(Pilot::cycleSamples(members, fs));
  for (DevicePlan& dev : plan.devices) {
    auto slot = slots.find(dev.uid);
    if (slot == slots.end() || dev.channels.empty()) continue;
    dev.pilotCycle = cycle;
    dev.pilotOffset = int(Pilot::offsetSamples(slot->second, members, fs));
    auto gain = gains.find(dev.uid);
    dev.pilotGain = Pilot::kRenderLevel * float(gain == gains.end() ? 1.0 : gain->second);
    auto carrier = carriers.find(dev.uid);
    // Cycle, offset and gain are already set, so a device without a burst still holds its place;
    // clearing removes any burst the plan held.
    if (slot->second >= Pilot::kCodeCount || carrier == carriers.end() || carrier->second <= 0) {
      dev.pilot.clear();
      continue;
    }
    dev.pilot = Pilot::waveform(slot->second, fs, carrier->second, false);
  }
}

}  // namespace PilotSlots
