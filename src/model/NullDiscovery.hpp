#pragma once
// NullDiscovery: the discovery that finds nothing: no outputs, no tap, no battery. It only
// stores the device-change callback. Main thread.
#include "model/DeviceDiscovery.hpp"

class NullDiscovery final : public DeviceDiscovery {
 public:
  std::vector<RealOutputDevice> scan() override { return {}; }
  std::optional<int> batteryPercent(const std::string&) override { return std::nullopt; }
  std::function<void()> onDevicesChanged() const override { return onDevicesChanged_; }
  void setOnDevicesChanged(std::function<void()> callback) override { onDevicesChanged_ = std::move(callback); }
  bool tapPresent() override { return false; }
  std::optional<std::string> tapUID() override { return std::nullopt; }
  std::optional<std::string> tapName() override { return std::nullopt; }
  bool isNull() const override { return true; }

 private:
  std::function<void()> onDevicesChanged_;
};
