#pragma once
// MediaServiceHosts: the web services the now-playing reader knows by host: which tab hosts are
// YouTube, SoundCloud or the Spotify web player, and where their thumbnails and oEmbed answers
// are asked for. The defaults are the public services over https; tests point the request
// bases at loopback stubs.
#include <string>

struct MediaServiceHosts {
  // Matched against a tab's host ("the host contains ...").
  std::string youtubeDomain = "youtube.com";
  std::string youtubeShortDomain = "youtu.be";
  std::string soundcloudDomain = "soundcloud.com";
  std::string spotifyPlayerHost = "open.spotify.com";

  // Where requests go: scheme and authority, without a trailing "/".
  std::string youtubeMain = "https://www.youtube.com";
  std::string youtubeThumbnails = "https://i.ytimg.com";
  std::string soundcloudWeb = "https://soundcloud.com";
  std::string spotifyPlayer = "https://open.spotify.com";
};
