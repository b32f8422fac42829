#pragma once
// AggregateLayout: the array device as built: its audio-system id, where each output device's
// channels start, its total output channels, the tap's input channels and the rate.
//
// The array's output channels are the tap's own output channels first (as many as
// tapInputChannels), then each output device's channels. channelOffset counts from the first
// channel after the tap's: a device's channel i is the array's channel
// tapInputChannels + channelOffset[uid] + i. Network node lanes, which the engine adds, start at
// offset totalOutputChannels - tapInputChannels. Pure value; any thread but real-time.
#include <cstdint>
#include <map>
#include <string>

struct AggregateLayout {
  uint32_t aggregateID = 0;
  std::map<std::string, int> channelOffset;
  int totalOutputChannels = 0;
  int tapInputChannels = 0;
  double sampleRate = 0;  // Hz

  bool operator==(const AggregateLayout&) const = default;
};
