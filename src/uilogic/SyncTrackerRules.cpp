/*
 * Picks the tracking row's status sentence and decides its lock dot from one set of facts;
 * conditions are tried in order, so a live, armed engine's sentence outranks auto.
 */
#include "uilogic/SyncTrackerRules.hpp"

namespace SyncTrackerRules {

std::string statusLine(const SyncFacts& facts) {
  if (facts.live && facts.armed) return facts.engineStatus;
  if (facts.autoArm) {
    return facts.bestEffort ? "auto \u00b7 Bluetooth-class link \u2014 starts with the array"
                            : "auto \u00b7 all links clock-disciplined";
  }
  if (facts.armed) return "starts with the array";
  return "off";
}

bool showsLockDot(const SyncFacts& facts) {
  return facts.live && facts.armed && facts.engineStatus.starts_with("locked");
}

}  // namespace SyncTrackerRules
