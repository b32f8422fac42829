#pragma once
// RealOutputDevice: one output the device discovery found (a local output, or a network node
// with coreAudioID 0): uid, audio-system device id, name, channel count, nominal rate, transport
// and the latency the system reports. Pure value; any thread but real-time.
#include <cstdint>
#include <string>

#include "model/DeviceTransport.hpp"

struct RealOutputDevice {
  std::string uid;
  uint32_t coreAudioID = 0;  // 0 for network nodes
  std::string name;
  int channels = 0;
  double sampleRate = 0;  // Hz
  DeviceTransport transport = DeviceTransport::other;
  double latencyMs = 0;

  bool operator==(const RealOutputDevice&) const = default;
};
