#pragma once
// ScriptedDiscovery: a device discovery for store tests (not the null one). The test sets the
// scan list, the tap's presence, uid and name and the battery answers by device name, and fires
// the device-change hook. Scans are counted; battery reads record the thread they ran on (they
// are made off the main thread). Scan and tap reads on the main thread; batteryPercent on any.
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "model/DeviceDiscovery.hpp"

class ScriptedDiscovery final : public DeviceDiscovery {
 public:
  std::vector<RealOutputDevice> devices;
  bool tapIsPresent = false;
  std::optional<std::string> tapDeviceUID;
  std::optional<std::string> tapDeviceName;
  bool audioRunning = true;  // false: the audio system is gone (its server died)

  std::vector<RealOutputDevice> scan() override {
    ++scanCount_;
    return devices;
  }
  std::optional<int> batteryPercent(const std::string& deviceName) override {
    std::lock_guard<std::mutex> lock(mutex_);
    batteryThreads_.push_back(std::this_thread::get_id());
    auto it = batteries_.find(deviceName);
    if (it == batteries_.end()) return std::nullopt;
    return it->second;
  }
  std::function<void()> onDevicesChanged() const override { return onDevicesChanged_; }
  void setOnDevicesChanged(std::function<void()> callback) override { onDevicesChanged_ = std::move(callback); }
  bool tapPresent() override { return tapIsPresent; }
  std::optional<std::string> tapUID() override { return tapDeviceUID; }
  std::optional<std::string> tapName() override { return tapDeviceName; }
  bool audioSystemRunning() override { return audioRunning; }

  void setBattery(const std::string& deviceName, std::optional<int> percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (percent) {
      batteries_[deviceName] = *percent;
    } else {
      batteries_.erase(deviceName);
    }
  }
  // The threads the battery reads ran on, in call order.
  std::vector<std::thread::id> batteryThreads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return batteryThreads_;
  }
  int scanCount() const { return scanCount_; }
  // Runs the device-change hook, as the system does when its device list changes.
  void fireDevicesChanged() {
    if (onDevicesChanged_) onDevicesChanged_();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> batteries_;
  std::vector<std::thread::id> batteryThreads_;
  int scanCount_ = 0;
  std::function<void()> onDevicesChanged_;
};
