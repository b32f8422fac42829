#pragma once
// PilotDiag: the pilot diagnosis of the PILOT_DIAG launch mode. Records 8 s of the microphone,
// shows the level in the pilot band, and for pilot codes 0, 1 and 2 how strongly and how
// periodically each is heard. Runs on the calling thread (blocks for the recording).
#include <functional>
#include <string>

#include "platform/audio/AudioSystem.hpp"

namespace PilotDiag {

// Prints the report line by line through `printLine` (on the process's audio system).
void run(const std::function<void(const std::string&)>& printLine);
void run(AudioSystem& system, const std::function<void(const std::string&)>& printLine);

}  // namespace PilotDiag
