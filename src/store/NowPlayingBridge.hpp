#pragma once
// NowPlayingBridge: the store's way to the now-playing reader. It hands the reader's readings
// over as plain values, so the store's own files need not include the reader's header (whose web
// client request type shares a name with the web remote's). Same threads as NowPlaying: any
// thread may call; completions run on the main loop.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/Image.hpp"

class NowPlaying;

namespace NowPlayingBridge {

// One reading of the source, as NowPlaying::Track reports it.
struct Track {
  std::string title, artist, album;
  double position = 0;
  double duration = 0;
  bool playing = false, shuffle = false, repeatOn = false;
  std::string source;
  bool hasTimeline = false;
  std::string urlString;
  std::string bundleID;
};

// (track or none, artwork or none, whether this answer carries a fresh artwork result).
using Completion = std::function<void(std::optional<Track>, std::shared_ptr<const Image>, bool)>;

// reader: the one given, or NowPlaying::shared() for null.
void fetch(NowPlaying* reader, Completion completion);
bool controllable(NowPlaying* reader);
void command(NowPlaying* reader, const std::string& op, std::function<void(bool)> dispatched);

}  // namespace NowPlayingBridge
