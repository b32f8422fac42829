#pragma once
// PlayerAppId: the one name an application goes by on Linux, where the players, the sounding
// streams and the desktop entries each name it their own way. An app id is a desktop entry's
// name without ".desktop" ("vlc", "org.gnome.Rhythmbox3", "google-chrome").
//
// A player's app id is its "DesktopEntry", else its bus name without the MPRIS prefix and
// without an instance suffix. A stream's app id is that of the player its process owns, else
// its "application.id", else its binary through the normalisation table. Pure functions; any
// thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/players/MediaPlayers.hpp"

// One output stream that is producing sound (a PipeWire node), as its properties name it.
struct SoundingStream {
  std::string applicationId;  // "application.id"
  std::string binary;         // "application.process.binary"
  int processId = 0;          // "application.process.id", 0 when absent
  std::string name;           // "application.name"
};

namespace PlayerAppId {

// A process's binary name through the normalisation table ("chrome" → "google-chrome",
// "chromium-browser" → "chromium", ...); other names unchanged.
std::string fromBinary(std::string_view binary);
// "org.mpris.MediaPlayer2.chromium.instance1234" → "chromium"; a name without the MPRIS prefix
// gives "".
std::string fromBusName(std::string_view busName);
std::string ofPlayer(const PlayerInfo& player);
// The stream's app id, matched to a player by process id first.
std::string ofStream(const SoundingStream& stream, const std::vector<PlayerInfo>& players);
// The first player (in listing order) whose app id is appId, or null.
const PlayerInfo* playerFor(std::string_view appId, const std::vector<PlayerInfo>& players);
// True for a text that can name a desktop entry file: letters, digits, ".", "_" and "-", not
// starting with ".", at most 255 bytes. Stream properties come from other programs, so an app id
// never reaches a file path unchecked.
bool isWellFormed(std::string_view appId);

}  // namespace PlayerAppId
