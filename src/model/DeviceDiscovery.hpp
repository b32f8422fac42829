#pragma once
// DeviceDiscovery: where the store learns which outputs the machine has and whether the
// system-audio tap is installed. AudioSystemDiscovery asks the audio system; NullDiscovery finds
// nothing (sample stores, snapshots, self-tests).
//
// Threads: scan() and the tap readers on the main thread; batteryPercent() may take long and is
// called off the main thread; onDevicesChanged runs on the main loop.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/RealOutputDevice.hpp"

class DeviceDiscovery {
 public:
  virtual ~DeviceDiscovery() = default;

  // The current outputs in the discovery's order; empty when there are none.
  virtual std::vector<RealOutputDevice> scan() = 0;
  // The battery of a Bluetooth device with that name, 0...100; none when unknown.
  virtual std::optional<int> batteryPercent(const std::string& deviceName) = 0;
  // Called when the system's device list changes.
  virtual std::function<void()> onDevicesChanged() const = 0;
  virtual void setOnDevicesChanged(std::function<void()> callback) = 0;
  // The tap, looked up afresh on every read.
  virtual bool tapPresent() = 0;
  virtual std::optional<std::string> tapUID() = 0;
  virtual std::optional<std::string> tapName() = 0;

  // True for NullDiscovery (the store then leaves network nodes out).
  virtual bool isNull() const { return false; }
  // Whether the computer's audio system is there to be scanned: false while its server is gone
  // (the scan is then empty for that reason, not because every output left).
  virtual bool audioSystemRunning() { return true; }
};
