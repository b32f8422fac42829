#pragma once
// SpeakerDevice and ChannelState: one speaker or output device as the store, the views and the
// web remote see it, with its channels in channel order. Values built by the store (main thread)
// and compared by value; field order is part of the contract. Pure; any thread but real-time.
#include <optional>
#include <string>
#include <vector>

#include "model/DSPParams.hpp"
#include "model/DeviceKind.hpp"
#include "model/DeviceStatus.hpp"
#include "model/Preset.hpp"
#include "model/Role.hpp"

// One output channel of a device.
struct ChannelState {
  int id = 1;     // 1-based channel number, also the lane number
  RoleSet roles;  // empty = not routed; any number of roles
  double trim = 0.0;  // dB

  bool operator==(const ChannelState&) const = default;
};

struct SpeakerDevice {
  std::string id;  // fixed; network nodes begin "net:"
  std::string name;
  DeviceKind kind = DeviceKind::portable;
  double scale = 1.0;  // the stage drawing's size factor
  std::string conn;    // transport word shown to the user ("Built-in", "Bluetooth", …)
  DeviceStatus status = DeviceStatus::ready;
  double x = 0.5;  // stage fractions 0…1; y grows downwards (backwards)
  double y = 0.5;
  int lat = 0;  // reported latency, whole ms
  int sr = 48;  // sample rate, whole kHz
  std::optional<std::string> extra;
  Preset preset = Preset::movie;
  bool presetIsCustom = false;
  bool muted = false;
  bool solo = false;
  bool eqOn = true;
  bool userPlaced = false;
  DSPParams dsp;
  std::vector<ChannelState> chans;

  bool operator==(const SpeakerDevice&) const = default;

  // The channels whose role set is not empty, in channel order.
  std::vector<ChannelState> routedChannels() const;
  // True when routedChannels() is not empty.
  bool isRouted() const;
  // None when no channel carries a role; N + " CH" when more than two channels carry roles;
  // otherwise the union of the roles in role order, codes joined by "+" ("C+SUB").
  std::optional<std::string> routingBadge() const;
  // conn + " · " + channel count + " ch · " + lat + " ms".
  std::string metaLine() const;
  // True for network node ids ("net:" prefix).
  bool isNetworkNode() const;
};

// The fixed sample speaker list of a store made with sample data. The first id is "jbl"; it
// holds "jbl" (portable), "mac" (laptop), "hp1" (homepod) and "bar" (a soundbar with at least
// four channels).
std::vector<SpeakerDevice> sampleSpeakers();
