/*
 * Builds the status tail by appending one fragment per condition that holds, in a fixed order, so
 * the text stays empty when none does.
 */
#include "model/SyncNote.hpp"

#include "platform/Text.hpp"

namespace SyncNote {

std::string text(int ambiguous, int pilotCount, int routedAudible, int heard, int beyondSlots,
                 int beyondShared, double maxLagMs, int worstRSSI) {
  using std::to_string;
  std::string note;
  if (ambiguous > 0) note += " (" + to_string(ambiguous) + " unverifiable)";
  // With 3 pilots, 3 audible devices give "pilot" and 5 give "pilot 3/5".
  if (pilotCount > 0 && pilotCount == routedAudible) {
    note += " \u00b7 pilot";
  } else if (pilotCount > 0) {
    note += " \u00b7 pilot " + to_string(pilotCount) + "/" + to_string(routedAudible);
  }
  if (beyondSlots > 0) {
    note += " \u00b7 " + to_string(beyondSlots) + " by content (" + to_string(kPilotSlots) +
            " pilot slots)";
  }
  if (beyondShared > 0) {
    note += " \u00b7 " + to_string(beyondShared) +
            " past the pilot slots not tracked (same program as another speaker \u2014 give it a "
            "distinct role or free a slot)";
  }
  // Devices counted in beyondShared have their own fragment above, so they are taken off here: 5
  // audible, 3 heard and 1 beyond leave 1 unheard.
  const int unheard = routedAudible - heard - beyondShared;
  if (unheard > 0) note += " \u00b7 " + to_string(unheard) + " unheard";
  if (maxLagMs > 150) note += Text::format(" \u00b7 audio +%.0f ms vs video", maxLagMs);
  // The 0 that stands for no reading fails this test.
  if (worstRSSI < -70) note += " \u00b7 weak radio (" + to_string(worstRSSI) + " dBm)";
  return note;
}

}  // namespace SyncNote
