/*
 * Maps the array's state to the strip's short texts and its one health verdict. Each function
 * works from its arguments alone, so they may be called in any order. Where several conditions
 * hold at once, the first test that matches decides the answer.
 */
#include "uilogic/ArrayStripRules.hpp"

#include <algorithm>

namespace ArrayStripRules {

std::string engineValue(bool starting, bool live, const std::string& engineLatency) {
  if (starting) return "starting";
  if (!live) return "stopped";
  return "running \u00b7 " + engineLatency;
}

std::string outputValue(int liveRoutedCount) { return "Output \u00b7 " + std::to_string(liveRoutedCount) + " ch"; }

Stat roomEQValue(bool eqOn) { return eqOn ? Stat{"tone shaping on", 0.9} : Stat{"bypassed", 0.45}; }

Note note(bool live, bool starting) {
  if (live || starting) return Note{std::string(kNoteBusy), true};
  return Note{std::string(kNoteIdle), false};
}

Health arrayHealth(bool live, const std::vector<SpeakerDevice>& speakers, bool coverageWarning, bool syncTracking,
                   const std::string& syncStatus) {
  if (!live) return Health{"standing by", nullptr};
  // A lost speaker raises the alert only while it is routed; one that carries nothing is passed
  // over.
  const bool lostRouted = std::any_of(speakers.begin(), speakers.end(), [](const SpeakerDevice& d) {
    return d.status == DeviceStatus::lost && d.isRouted();
  });
  if (lostRouted) return Health{"speaker lost", &D::alert};
  if (coverageWarning) return Health{"check routing", &D::ink};
  // Only the start is compared, so a status with more text after "locked" still counts as locked.
  if (syncTracking && !syncStatus.starts_with("locked")) return Health{"acquiring sync", &D::ink};
  if (syncTracking) return Health{"healthy", &D::locked};
  return Health{"healthy", &D::ink2};
}

}  // namespace ArrayStripRules
