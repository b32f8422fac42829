#pragma once
// syncNote: the tail the sync tracker appends to its status line, saying how the cycle measured
// the speakers (by pilot, by content past the pilot slots, unverifiable, unheard) and flagging a
// large audio-versus-video lag or a weak radio link. The engine's RealAudioEngine::syncNote is
// this function; it lives here so checks can use it without an engine.
//
// Threads: any (pure).
#include <string>

namespace SyncNote {

// The number of pilot slots (codes) the note names.
inline constexpr int kPilotSlots = 7;

// ambiguous: devices playing the same programme as another one (content cannot tell them
// apart); pilotCount: devices measured through their pilot; routedAudible: routed, audible
// devices; heard: devices measured with a trustworthy result; beyondSlots: devices measured by
// content because their slot is 7 or more; beyondShared: ambiguous devices past the slots that
// were not measured; maxLagMs: the cycle's largest lag; worstRSSI: the weakest Bluetooth signal
// in dBm (0 when none was read). Empty when nothing applies.
std::string text(int ambiguous, int pilotCount, int routedAudible, int heard, int beyondSlots,
                 int beyondShared, double maxLagMs, int worstRSSI);

}  // namespace SyncNote
