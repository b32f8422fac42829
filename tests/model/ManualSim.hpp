#pragma once
// A simulated audio system that only moves when a test advances it.
#include <cstdint>
#include <memory>

#include "platform/audio/SimAudioSystem.hpp"

inline std::shared_ptr<SimAudioSystem> makeSim(uint32_t tapChannels = 2) {
  SimAudioSystem::Options o;
  o.pacing = SimAudioSystem::Pacing::manual;
  o.tapChannels = tapChannels;
  return std::make_shared<SimAudioSystem>(o);
}
