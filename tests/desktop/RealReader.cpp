/*
 * Makes a NowPlaying over newly made MPRIS and PipeWire readers on every call.
 */
#include "RealReader.hpp"

#include "platform/players/MprisPlayers.hpp"
#include "platform/players/SoundingApps.hpp"
#include "remote/NowPlaying.hpp"

std::shared_ptr<NowPlaying> realNowPlaying() {
  return std::make_shared<NowPlaying>(std::make_shared<MprisPlayers>(), std::make_shared<PipeWireSoundingApps>());
}
