#pragma once
// AudioSystemDiscovery: the device discovery over the audio system. scan() lists every live
// device with at least one output channel that is not one of the program's own devices (the
// tap, its mirror, the array), in the system's order; the tap is looked up afresh on every read.
//
// Threads: main thread, but batteryPercent() (any thread; it may take long). The device-list
// listener calls onDevicesChanged on the main loop (on the audio system's notification thread
// when no main loop is set).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "model/DeviceDiscovery.hpp"

class AudioSystem;

class AudioSystemDiscovery final : public DeviceDiscovery {
 public:
  // The tap as found: its audio-system id, uid and name.
  struct TapDevice {
    uint32_t id = 0;
    std::string uid;
    std::string name;
  };

  // How long a battery reading is reused.
  static constexpr std::chrono::seconds kBatteryCacheTime{60};

  // On the process's shared audio system; no callback, empty battery cache.
  AudioSystemDiscovery();
  explicit AudioSystemDiscovery(std::shared_ptr<AudioSystem> system);
  ~AudioSystemDiscovery() override;

  // Registers the device-list listener (once); it then calls onDevicesChanged.
  void installDeviceListListener();

  std::vector<RealOutputDevice> scan() override;
  std::optional<int> batteryPercent(const std::string& deviceName) override;
  std::function<void()> onDevicesChanged() const override;
  void setOnDevicesChanged(std::function<void()> callback) override;
  bool tapPresent() override { return tapLookup().has_value(); }
  bool audioSystemRunning() override;
  std::optional<std::string> tapUID() override;
  std::optional<std::string> tapName() override;

  // The system-audio tap among all devices (TapPreference's pick), or none.
  std::optional<TapDevice> tapLookup();

  // The hiding rule: a device is left out of scan() when its uid is one of the tap, mirror or
  // array uids, or its name one of their names (exact, case-sensitive).
  static bool isHidden(const std::string& name, const std::optional<std::string>& uid);

 private:
  std::shared_ptr<AudioSystem> system_;
  mutable std::mutex mutex_;  // guards the callback and the battery cache
  std::function<void()> onDevicesChanged_;
  struct Battery {
    std::optional<int> percent;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Battery> batteryCache_;
  uint64_t listener_ = 0;
};
