#pragma once
// A return-audio receiver on any free port, playing into a simulated tap paced by hand, its
// playback built on loop; sessionKey as TheaterReturn's option (none: the probe's sessions).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nodes/send/TheaterReturn.hpp"
#include "platform/RunLoop.hpp"
#include "platform/audio/SimAudioSystem.hpp"

inline std::shared_ptr<TheaterReturn> returnReceiverOnSimTap(
    RunLoop& loop, std::function<std::optional<NodeRecord::Key>(const std::string&)> sessionKey = nullptr) {
  SimAudioSystem::Options so;
  so.pacing = SimAudioSystem::Pacing::manual;
  TheaterReturn::Options ro;
  ro.listenPort = 0;
  ro.audio = std::make_shared<SimAudioSystem>(so);
  ro.mainLoop = &loop;
  ro.sessionKey = std::move(sessionKey);
  return std::make_shared<TheaterReturn>(ro);
}
