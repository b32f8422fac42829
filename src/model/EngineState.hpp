#pragma once
// EngineState: the complete render request the store hands to the engine, with one
// DeviceRenderState per device and one ChannelRender per rendered output channel. Built whole by
// the store (main thread); `master` and `devices` are constants of a built value by convention,
// the rest may be changed on a copy. Aggregates: build them field by field in declaration order
// (`EngineState{master, devices, …}`); field order is part of the contract (plan fingerprints
// hash fields in order). Pure values; any thread but real-time (they own vectors and texts).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/AzimuthSource.hpp"
#include "model/DSPParams.hpp"
#include "model/Role.hpp"

// One rendered output channel of a device.
struct ChannelRender {
  int index = 0;  // 0-based output channel of the device
  RoleSet roles;
  double trimDB = 0.0;

  bool operator==(const ChannelRender&) const = default;
};

// One device of the request.
struct DeviceRenderState {
  std::string uid;
  std::vector<ChannelRender> channels;  // empty = not routed
  DSPParams dsp;
  bool audible = true;
  bool presence = false;  // presence lift switch
  double tuneFLo = 30.0;  // Hz
  bool builtin = false;
  bool roomEQOn = false;
  std::optional<double> azimuthDeg;  // negative = left
  std::optional<AzimuthSource> azimuthSource;
  bool isZone = false;

  bool operator==(const DeviceRenderState&) const = default;

  // True for network node uids ("net:" prefix).
  bool isNetworkNode() const;
};

struct EngineState {
  double master = 1.0;
  std::vector<DeviceRenderState> devices;
  double separation = 0.0;  // 0…1
  bool roomEQ = false;
  bool comp = false;
  bool syncTracking = false;
  bool levelerOn = false;
  bool levelerFullLoud = false;
  double dialogEnhance = 0.0;
  bool heightVirtual = false;
  bool additiveMix = false;
  bool lfeCinema = false;
  std::optional<std::string> auditionUID;
  std::optional<Role> auditionRole;

  bool operator==(const EngineState&) const = default;

  // A copy in which every device whose uid begins "net:" and has an entry in laneCounts keeps
  // only its channels with index < that lane count, in order. A device left with no channel
  // stays in the list with an empty channel list. Every other device and field is unchanged.
  EngineState trimmingNetLanes(const std::map<std::string, int>& laneCounts) const;
};
